// One engine handle and the answers asked of it: streams text to standard output, stops an
// answer on request (Ctrl-C, --max-new-tokens) and prints its performance line.
//
// Threads: Ask runs on the main thread; the engine calls OnResult on its worker thread; a
// watcher thread turns Ctrl-C into torv_abort while an answer runs.
#pragma once

#include <torv.h>

#include <atomic>
#include <chrono>
#include <string>

#include "cli_options.h"

namespace torv_cli {

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the engine; false after the library's own message.
  bool Open();

  // The engine, for the omni online demo's feeds; null before Open.
  torv_handle_t handle() const { return handle_; }

  // One answer to prompt (for omni: to the options' conversation file, or in online mode to what
  // was fed); clear_history starts a new conversation first. False when the request was refused or
  // failed.
  bool Ask(const std::string& prompt, bool clear_history);

  // The perplexity of the text, with the options' windows; the engine prints its progress and
  // result and writes its files. False when the run was refused or failed.
  bool Score(const std::string& text);

  // Installs the Ctrl-C handler (which only raises a flag).
  static void CatchInterrupts();
  // True once, after Ctrl-C was pressed while no answer ran.
  static bool TakeInterrupt();

 private:
  static void OnResult(torv_result_s* result, torv_state_e state, void* userdata);
  void PrintPerformance() const;

  const Options& options_;
  torv_handle_t handle_ = nullptr;

  // The answer being generated; written by the engine's thread, read after Ask's call returned.
  std::atomic<int32_t> tokens_{0};
  std::atomic<bool> failed_{false};
  std::chrono::steady_clock::time_point submitted_;
  std::chrono::steady_clock::time_point first_piece_;
  torv_model_performance_s performance_{};
};

}  // namespace torv_cli
