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
  if (n <= grain) {
    // Too small to be worth a hand-off.
    try {
      fn(0, n);
      return true;
    } catch (...) {
      return false;
    }
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.ranges = std::min<size_t>((n + grain - 1) / grain, size_);
  job.range = (n + job.ranges - 1) / job.ranges;
  job.ranges = (n + job.range - 1) / job.range;
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.empty() && !stopping_) {
    threads_.reserve(size_);
    for (uint32_t i = 0; i < size_; ++i) threads_.emplace_back(&WorkerPool::WorkerLoop, this);
  }
  if (stopping_) {
    lock.unlock();
    try {
      fn(0, n);
      return true;
    } catch (...) {
      return false;
    }
  }
  jobs_.push_back(&job);
  work_.notify_all();
  job.done.wait(lock, [&] { return job.finished == job.ranges; });
  return !job.failed;
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;
    Job* job = jobs_.front();
    const size_t index = job->claimed++;
    if (job->claimed == job->ranges) jobs_.pop_front();
    lock.unlock();
    const size_t begin = index * job->range;
    const size_t end = std::min(job->n, begin + job->range);
    bool ok = true;
    try {
      (*job->fn)(begin, end);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    if (!ok) job->failed = true;
    if (++job->finished == job->ranges) job->done.notify_all();
  }
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    work_.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

bool ParallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  return WorkerPool::Instance().ParallelFor(n, grain, fn);
}

}  // namespace zr::host
