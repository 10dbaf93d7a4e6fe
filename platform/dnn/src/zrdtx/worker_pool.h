// The one compute pool that every task's model run shares, sized to the machine's hardware
// threads (ZR_HOST_THREADS overrides it), so four busy virtual cores never oversubscribe the
// physical ones: a core hands its ranges to the pool and waits.
//
// Threads: ParallelFor may be called from any thread, concurrently; jobs are served in the order
// they arrive. Threads start at the first job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zr::host {

class WorkerPool {
 public:
  static WorkerPool& Instance();

  // Returns false when fn threw in some range (the other ranges still ran).
  bool ParallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);
  uint32_t Size() const { return size_; }
  void Shutdown();

 private:
  struct Job {
    const std::function<void(size_t, size_t)>* fn;
    size_t n;
    size_t range;        // items per range
    size_t ranges;       // ranges in the job
    size_t claimed = 0;  // ranges handed out
    size_t finished = 0;
    bool failed = false;
    std::condition_variable done;
  };

  explicit WorkerPool(uint32_t size);
  void WorkerLoop();

  const uint32_t size_;
  std::mutex mutex_;  // guards everything below and every job's counters
  std::condition_variable work_;
  std::deque<Job*> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace zr::host
