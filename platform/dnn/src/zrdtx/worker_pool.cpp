#include "zrdtx/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/host_api.h"
#include "host/log.h"

namespace zr::host {
namespace {

constexpr uint32_t kMaxHostThreads = 1024;

uint32_t HardwareThreads() {
  const unsigned int n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// A pause in a spin loop: it leaves the core's resources to a sibling thread and saves power.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool RunHere(const std::function<void(size_t, size_t)>& fn, size_t n) {
  try {
    fn(0, n);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

uint32_t ParseHostThreads(const char* value, uint32_t fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > static_cast<long>(kMaxHostThreads)) {
    ZR_LOG_WARN(kDtxTag, "ZR_HOST_THREADS='{}' is not a thread count from 1 to {}; using {}", value,
                kMaxHostThreads, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(n);
}

WorkerPool& WorkerPool::Instance() {
  // Never destroyed: a late task may still ask for it during static destruction.
  static WorkerPool* pool =
      new WorkerPool(ParseHostThreads(std::getenv("ZR_HOST_THREADS"), HardwareThreads()));
  return *pool;
}

WorkerPool::WorkerPool(uint32_t size) : size_(size) {}

bool WorkerPool::ParallelFor(size_t n, size_t grain,
                             const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return true;
  grain = std::max<size_t>(grain, 1);
  if (n <= grain) return RunHere(fn, n);  // too small to be worth a hand-off
  Job job;
  job.fn = &fn;
  job.n = n;
  job.grain = grain;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return RunHere(fn, n);
    if (threads_.empty()) {
      threads_.reserve(size_ - 1);
      for (uint32_t i = 1; i < size_; ++i) threads_.emplace_back(&WorkerPool::WorkerLoop, this);
    }
    jobs_.push_back(&job);
    queued_.store(jobs_.size());
  }
  work_.notify_all();
  bool seated = TakeSeat();
  for (;;) {
    if (seated) {
      RunOwnRanges(&job);
      if (SpinUntil([&] { return Done(job); })) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_callers_.fetch_add(1);
    callers_.wait(
        lock, [&] { return Done(job) || (!seated && !seat_taken_.load() && job.claimed < job.n); });
    sleeping_callers_.fetch_sub(1);
    if (Done(job)) break;
    lock.unlock();
    seated = TakeSeat();
  }
  if (seated) ReleaseSeat();
  return !job.failed.load();
}

bool WorkerPool::Claim(Job* job, size_t* begin, size_t* end) {
  const size_t left = job->n - job->claimed;
  if (left == 0) return false;
  // An equal share of what is left per pool thread (at least the grain): the first ranges are as
  // long as they can be, as every new range restarts the hardware's prefetching (a decode step
  // with ranges half as long ran 4% slower), and the ever shorter ones after them let the
  // threads finish together when the machine's other work delays one of them.
  const size_t take = std::min(left, std::max(job->grain, left / size_));
  *begin = job->claimed;
  *end = job->claimed += take;
  if (job->claimed == job->n) {
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    queued_.store(jobs_.size());
  }
  return true;
}

void WorkerPool::RunRange(Job* job, size_t begin, size_t end) {
  // Read before the increment: the one that completes the job lets its caller return and end it.
  const size_t n = job->n;
  try {
    (*job->fn)(begin, end);
  } catch (...) {
    job->failed.store(true);
  }
  if (job->finished.fetch_add(end - begin) + (end - begin) == n) WakeCallers();
}

void WorkerPool::RunOwnRanges(Job* job) {
  for (;;) {
    size_t begin = 0, end = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!Claim(job, &begin, &end)) return;
    }
    RunRange(job, begin, end);
  }
}

bool WorkerPool::TakeSeat() { return !seat_taken_.exchange(true); }

void WorkerPool::ReleaseSeat() {
  seat_taken_.store(false);
  WakeCallers();
}

bool WorkerPool::Done(const Job& job) const { return job.finished.load() == job.n; }

template <typename Predicate>
bool WorkerPool::SpinUntil(Predicate done) {
  const Clock::time_point until = Clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      CpuRelax();
    }
    if (Clock::now() >= until) return done();
  }
}

void WorkerPool::WakeCallers() {
  if (sleeping_callers_.load() == 0) return;
  // Under the lock, so that the wake-up cannot fall between a sleeper's look at its predicate
  // and its wait.
  std::lock_guard<std::mutex> lock(mutex_);
  callers_.notify_all();
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      lock.unlock();
      const bool arrived = SpinUntil([&] { return queued_.load() > 0 || stopping_.load(); });
      lock.lock();
      if (!arrived) work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      continue;
    }
    Job* job = jobs_.front();
    size_t begin = 0, end = 0;
    Claim(job, &begin, &end);
    lock.unlock();
    RunRange(job, begin, end);
    lock.lock();
  }
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ParallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  return WorkerPool::Instance().ParallelFor(n, grain, fn);
}

}  // namespace zr::host
