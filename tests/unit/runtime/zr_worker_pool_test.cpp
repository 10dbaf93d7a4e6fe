// The compute pool that all tasks share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dnn/zr_testing.h"
#include "host/host_api.h"
#include "support/log_capture.h"

namespace {

TEST(ZrWorkerPoolTest, ConcurrentCallersEachCoverTheirRangeExactlyOnce) {
  constexpr size_t kItems = 100003;  // prime: the last range is short
  constexpr int kCallers = 4;
  std::vector<std::vector<std::atomic<int>>> hits(kCallers);
  for (auto& h : hits) h = std::vector<std::atomic<int>>(kItems);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const bool ok = zr::host::ParallelFor(kItems, 1000, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) hits[c][i].fetch_add(1);
      });
      if (!ok) failures.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int c = 0; c < kCallers; ++c) {
    for (size_t i = 0; i < kItems; ++i)
      ASSERT_EQ(hits[c][i].load(), 1) << "caller " << c << " item " << i;
  }
  EXPECT_GE(zr::testing::WorkerPoolSize(), 1u);
}

// A caller alone computes ranges of its own job beside the workers, so that a job needs no
// hand-off to a sleeping thread and back.
TEST(ZrWorkerPoolTest, ALoneCallerComputesPartOfItsOwnJob) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> caller_computed{false};
  // The workers' ranges wait (a few seconds at most) for the caller to take one, so that a
  // caller the scheduler keeps off a core for a while still finds ranges left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const bool ok = zr::host::ParallelFor(256, 1, [&](size_t, size_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    if (std::this_thread::get_id() == caller) {
      caller_computed = true;
      return;
    }
    while (!caller_computed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u) << "the caller computed nothing";
  EXPECT_LE(threads.size(), zr::testing::WorkerPoolSize());
}

// Callers compute only from the one seat the pool keeps for them: however many virtual cores
// run models at once, no more threads compute than the pool has.
TEST(ZrWorkerPoolTest, ConcurrentCallersNeverComputeOnMoreThreadsThanThePoolHas) {
  constexpr int kCallers = 4;
  constexpr size_t kItems = 64;
  std::atomic<uint32_t> active{0}, most{0};
  std::atomic<size_t> covered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      zr::host::ParallelFor(kItems, 1, [&](size_t begin, size_t end) {
        const uint32_t now = active.fetch_add(1) + 1;
        uint32_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        covered.fetch_add(end - begin);
        active.fetch_sub(1);
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(covered.load(), kCallers * kItems);
  EXPECT_LE(most.load(), zr::testing::WorkerPoolSize());
}

TEST(ZrWorkerPoolTest, ARangeThatThrowsFailsTheCallAndTheOthersStillRun) {
  std::atomic<size_t> covered{0}, failed{0};
  const bool ok = zr::host::ParallelFor(10000, 10, [&](size_t begin, size_t end) {
    if (begin == 0) {
      failed.store(end - begin);
      throw std::runtime_error("range failed");
    }
    covered.fetch_add(end - begin);
  });
  EXPECT_FALSE(ok);
  EXPECT_GT(failed.load(), 0u);
  EXPECT_EQ(covered.load() + failed.load(), 10000u) << "a range after the failed one did not run";
}

TEST(ZrWorkerPoolTest, HostThreadsSettingIsReadOrRefusedWithAWarning) {
  struct Case {
    const char* value;
    uint32_t expected;
    bool warns;
  };
  for (const Case& c :
       {Case{nullptr, 3, false}, Case{"", 3, false}, Case{"1", 1, false}, Case{"16", 16, false},
        Case{"0", 3, true}, Case{"-2", 3, true}, Case{"8x", 3, true}, Case{"1025", 3, true},
        Case{"99999999999999999999", 3, true}}) {
    torv::testing::LogCapture log;
    EXPECT_EQ(zr::host::ParseHostThreads(c.value, 3), c.expected) << (c.value ? c.value : "null");
    EXPECT_EQ(log.HasFragment("ZR_HOST_THREADS"), c.warns) << log.Dump();
  }
}

}  // namespace
