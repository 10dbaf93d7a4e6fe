// The compute pool that all tasks share.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(ZrWorkerPoolTest, ARangeThatThrowsFailsTheCallAndTheOthersStillRun) {
  std::atomic<size_t> covered{0};
  const bool ok = zr::host::ParallelFor(10000, 10, [&](size_t begin, size_t end) {
    if (begin == 0) throw std::runtime_error("range failed");
    covered.fetch_add(end - begin);
  });
  EXPECT_FALSE(ok);
  EXPECT_GT(covered.load(), 0u);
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
