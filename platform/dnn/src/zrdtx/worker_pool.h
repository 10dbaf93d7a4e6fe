// The one compute pool that every task's model run shares, sized to the machine's hardware
// threads (ZR_HOST_THREADS overrides it), so four busy virtual cores never oversubscribe the
// physical ones.
//
// The pool's threads are one seat for a caller and size - 1 workers. A caller that finds the seat
// free computes ranges of its own job beside the workers; other callers hand their jobs over and
// sleep until the workers have done them or the seat comes free. So at most `size` threads
// compute at once, and a lone caller (a model run on one virtual core, the usual case) neither
// sleeps nor wakes anyone for a job: a decode step hands ~100 small products to the pool, where a
// sleep and wake-up of some tens of microseconds each would cost a tenth of the step.
//
// Idle workers spin for kSpin before they sleep, and so does a seated caller waiting for the
// last ranges of its job: the gaps between one step's jobs are far shorter than that.
//
// Threads: ParallelFor may be called from any thread, concurrently; jobs are served in the order
// they arrive. Threads start at the first job.
#pragma once

#include <atomic>
#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  // Long enough to bridge the serial work between the jobs of one decode step (norms, rotary
  // positions, attention over a short history), short enough not to hold a core between steps.
  static constexpr std::chrono::microseconds kSpin{1000};

  struct Job {
    const std::function<void(size_t, size_t)>* fn;
    size_t n;
    size_t grain;
    size_t claimed = 0;  // items handed out, under mutex_
    // Items done; the increment is the last touch of the job by any thread but its caller,
    // which may return as soon as it reads n here.
    std::atomic<size_t> finished{0};
    std::atomic<bool> failed{false};  // written before the range's finished increment
  };

  explicit WorkerPool(uint32_t size);
  void WorkerLoop();
  // Claims the next range of `job`, or returns false when all are handed out. Needs mutex_.
  bool Claim(Job* job, size_t* begin, size_t* end);
  void RunRange(Job* job, size_t begin, size_t end);
  // Runs ranges of `job` while any are unclaimed; takes and releases mutex_ per claim.
  void RunOwnRanges(Job* job);
  bool TakeSeat();
  void ReleaseSeat();
  bool Done(const Job& job) const;
  // Spins until `done` holds or the spin time has passed; true when it holds.
  template <typename Predicate>
  static bool SpinUntil(Predicate done);
  // Wakes the callers sleeping in ParallelFor, if any, to look at their jobs and the seat again.
  void WakeCallers();

  const uint32_t size_;
  std::mutex mutex_;                 // guards jobs_, threads_ and every job's `claimed`
  std::condition_variable work_;     // a job arrived, or the pool stops
  std::condition_variable callers_;  // a job finished, or the seat came free
  std::deque<Job*> jobs_;            // jobs with unclaimed ranges, in arrival order
  std::atomic<size_t> queued_{0};    // jobs_.size(), for workers that spin without the lock
  std::atomic<bool> stopping_{false};
  std::atomic<bool> seat_taken_{false};
  // Callers asleep on callers_. Sequentially consistent with `finished` and `seat_taken_`: a
  // thread that changes either and then reads zero here knows that every sleeper will see the
  // change when it checks its predicate.
  std::atomic<uint32_t> sleeping_callers_{0};
  std::vector<std::thread> threads_;
};

}  // namespace zr::host
