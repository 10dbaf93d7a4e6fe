// A progress bar on standard error for long conversions: the share of weight bytes written and
// the weight being written, redrawn at most every few hundred milliseconds.
//
// Threads: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torv::pack {

class Progress {
 public:
  Progress(uint64_t total, bool enabled) : total_(total), enabled_(enabled) {}
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t bytes, const std::string& label);
  // Draws the full bar and ends its line.
  void Finish();

 private:
  void Draw(const std::string& label);

  const uint64_t total_;
  const bool enabled_;
  uint64_t done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace torv::pack
