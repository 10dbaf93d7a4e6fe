// Meeting points for tests that drive the engine from several threads. Every wait has a generous
// deadline, so that a broken engine fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace torv::testing {

// Opens when `expected` threads have arrived, or after a generous deadline so that a broken
// engine fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
  }

 private:
  const int expected_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A gate the test opens; model threads block on it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait_for(std::chrono::seconds(20)); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace torv::testing
