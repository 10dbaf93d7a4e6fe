// Reads a mapped pack into memory on threads of its own, so that the first run after a load
// does not wait for the disk page by page, and the load itself does not wait at all.
//
// A pack larger than the memory available is left alone: forcing it in would push out the
// pages of everything else (and its own first pages before its last ones are read).
//
// Threads: the warming threads only read the mapping; destroying the warmer stops them within
// one step and joins them, so the mapping may be unmapped right after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace zr::host {

// Bytes of memory the system can give without swapping (MemAvailable), or 0 when unknown.
uint64_t AvailableMemory();

// Replaces the reader of the available memory (null restores MemAvailable), for tests.
void SetAvailableMemoryReader(uint64_t (*reader)());

class PackWarmer {
 public:
  // A warmer reading [data, data + size), or null when the pack does not fit in the memory
  // available.
  static std::unique_ptr<PackWarmer> Start(const uint8_t* data, uint64_t size);
  ~PackWarmer();
  PackWarmer(const PackWarmer&) = delete;
  PackWarmer& operator=(const PackWarmer&) = delete;

  // Warmers started since the process started, and those whose thread is not joined yet.
  static uint64_t StartedCount();
  static uint64_t LiveCount();

 private:
  PackWarmer(const uint8_t* data, uint64_t size);
  void Run();

  const uint8_t* const data_;
  const uint64_t size_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the fields it reads are set
};

}  // namespace zr::host
