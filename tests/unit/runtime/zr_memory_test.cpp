// Accelerator memory of the host runtime: allocation, release and validated flushes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "support/log_capture.h"

namespace {

using torv::testing::LogCapture;

// Exactly one error line of the runtime's memory module.
void ExpectOneErrorLine(const LogCapture& log, const std::string& fragment) {
  // Only lines of level 4 from module zrdtx count, so a line from another module, or a line at
  // another level, neither makes up nor spoils the one expected line.
  size_t errors = 0;
  for (const auto& line : log.Lines()) errors += line.level == 4 && line.module == "zrdtx";
  EXPECT_EQ(errors, 1u) << log.Dump();
  EXPECT_TRUE(log.HasFragment(fragment)) << log.Dump();
}

// Records each allocation it makes in live_ so TearDown can free them all. It also clears injected
// faults, so that a FailCall in one test cannot hit a later one.
class ZrMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (zrDTXSysMem& mem : live_) EXPECT_EQ(zrDTXFree(&mem), ZR_OK);
    zr::testing::ResetFaults();
  }
  zrDTXSysMem Allocate(uint64_t size) {
    zrDTXSysMem mem{};
    // Device 0. The record is pushed even when this fails, and TearDown's free then reports the
    // failure.
    EXPECT_EQ(zrDTXMallocCached(&mem, size, 0), ZR_OK);
    live_.push_back(mem);
    return mem;
  }
  std::vector<zrDTXSysMem> live_;
};

TEST_F(ZrMemoryTest, MallocGivesAlignedZeroedMemoryWithUniquePhysicalAddresses) {
  // Counters are compared as differences, because other tests in the process may leave allocations
  // alive.
  const auto before = zr::testing::ReadMemoryCounters();
  std::set<uint64_t> physical;
  for (uint64_t size : {1ull, 63ull, 4096ull, 100000ull}) {
    const zrDTXSysMem mem = Allocate(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.virt_addr) % 64, 0u);
    EXPECT_NE(mem.phy_addr, 0u);
    EXPECT_EQ(mem.size, size);
    // insert reports false for a physical address already in the set, so two of the four live
    // blocks sharing one fails here.
    EXPECT_TRUE(physical.insert(mem.phy_addr).second) << "physical address reused";
    const auto* bytes = static_cast<const uint8_t*>(mem.virt_addr);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    // For size 1 this writes byte 0; in every case the whole requested size must be usable, not
    // only its aligned start.
    static_cast<uint8_t*>(mem.virt_addr)[size - 1] = 0xab;  // the last byte is writable
  }
  const auto after = zr::testing::ReadMemoryCounters();
  EXPECT_EQ(after.allocations_live, before.allocations_live + 4);
  // The live bytes count what was requested, 104160 here, not the 64-byte multiples that the
  // alignment implies.
  EXPECT_EQ(after.bytes_live, before.bytes_live + 1 + 63 + 4096 + 100000);
}

TEST_F(ZrMemoryTest, MallocRefusesBadRequests) {
  struct Case {
    uint64_t size;
    int device;
    int code;
    const char* fragment;
  };
  for (const Case& c : {Case{0, 0, ZR_ERR_INVALID_ARGUMENT, "bad request of 0 bytes"},
                        Case{64, -1, ZR_ERR_INVALID_ARGUMENT, "on device -1"},
                        Case{1ull << 50, 0, ZR_ERR_OUT_OF_MEMORY, "exceed the limit"}}) {
    LogCapture log;
    zrDTXSysMem mem{};
    EXPECT_EQ(zrDTXMallocCached(&mem, c.size, c.device), c.code) << c.fragment;
    // A refused request leaves the record's virtual address null.
    EXPECT_EQ(mem.virt_addr, nullptr);
    ExpectOneErrorLine(log, c.fragment);
  }
  LogCapture log;
  EXPECT_EQ(zrDTXMallocCached(nullptr, 64, 0), ZR_ERR_INVALID_ARGUMENT);
  ExpectOneErrorLine(log, "null memory record");
}

TEST_F(ZrMemoryTest, FreeRefusesRecordsThatAreNotTheStartOfALiveAllocation) {
  const zrDTXSysMem mem = Allocate(4096);
  // These are the three kinds of record refused: the block's start moved by 64 bytes, its physical
  // address moved by 64, and a stack variable under a physical address that was never handed out.
  zrDTXSysMem moved = mem;  // a window moved inside the block
  moved.virt_addr = static_cast<uint8_t*>(mem.virt_addr) + 64;
  zrDTXSysMem wrong_phy = mem;
  wrong_phy.phy_addr += 64;
  int on_stack = 0;
  const zrDTXSysMem stranger{0x1234, &on_stack, sizeof(on_stack)};
  for (zrDTXSysMem record : {moved, wrong_phy, stranger}) {
    LogCapture log;
    EXPECT_EQ(zrDTXFree(&record), ZR_ERR_UNKNOWN_HANDLE);
    ExpectOneErrorLine(log, "is not the start of a live allocation");
  }
  // None of the refused records freed the block.
  zrDTXSysMem whole = mem;
  // A successful flush of the whole range shows that the block is still live after the three
  // refusals.
  EXPECT_EQ(zrDTXMemFlush(&whole, ZRDTX_FLUSH_TO_DEVICE), ZR_OK);
  // The block leaves live_ first; otherwise TearDown would free it a second time and its EXPECT
  // would fail.
  live_.clear();
  EXPECT_EQ(zrDTXFree(&whole), ZR_OK);
  LogCapture log;
  EXPECT_EQ(zrDTXFree(&whole), ZR_ERR_UNKNOWN_HANDLE) << "double free accepted";
  ExpectOneErrorLine(log, "is not the start of a live allocation");
}

TEST_F(ZrMemoryTest, FlushAcceptsOnlyRangesInsideOneLiveAllocation) {
  // The neighbour lies just after mem, so a range running past mem's 1000 bytes, such as 100 + 901
  // = 1001, would touch it if it were accepted.
  const zrDTXSysMem mem = Allocate(1000);
  const zrDTXSysMem neighbour = Allocate(1000);
  auto* base = static_cast<uint8_t*>(mem.virt_addr);
  struct Case {
    zrDTXSysMem range;
    int flag;
    int code;
  };
  // Accepted: the whole block, and the tail from offset 100 to 1000. Refused: a tail ending one
  // byte past the block, a start at the block's end, an empty range, and a start one byte before
  // the block. The flag values 0 and 3 are refused even for the whole block.
  const Case cases[] = {
      {{mem.phy_addr, base, 1000}, ZRDTX_FLUSH_TO_DEVICE, ZR_OK},
      {{mem.phy_addr, base + 100, 900}, ZRDTX_FLUSH_TO_CPU, ZR_OK},
      {{mem.phy_addr, base + 100, 901}, ZRDTX_FLUSH_TO_CPU, ZR_ERR_UNKNOWN_HANDLE},
      {{mem.phy_addr, base + 1000, 1}, ZRDTX_FLUSH_TO_CPU, ZR_ERR_UNKNOWN_HANDLE},
      {{mem.phy_addr, base, 0}, ZRDTX_FLUSH_TO_CPU, ZR_ERR_UNKNOWN_HANDLE},
      {{mem.phy_addr, base - 1, 2}, ZRDTX_FLUSH_TO_CPU, ZR_ERR_UNKNOWN_HANDLE},
      {{mem.phy_addr, base, 1000}, 0, ZR_ERR_INVALID_ARGUMENT},
      {{mem.phy_addr, base, 1000}, 3, ZR_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // Flushes are counted per base address before and after the call, so a refused range must add
    // nothing and an accepted one exactly one, in either direction.
    const uint64_t device_before = zr::testing::FlushCount(base, ZRDTX_FLUSH_TO_DEVICE);
    const uint64_t cpu_before = zr::testing::FlushCount(base, ZRDTX_FLUSH_TO_CPU);
    LogCapture log;
    zrDTXSysMem range = c.range;
    EXPECT_EQ(zrDTXMemFlush(&range, c.flag), c.code)
        << "offset " << static_cast<uint8_t*>(range.virt_addr) - base << " size " << range.size;
    const uint64_t counted =
        (zr::testing::FlushCount(base, ZRDTX_FLUSH_TO_DEVICE) - device_before) +
        (zr::testing::FlushCount(base, ZRDTX_FLUSH_TO_CPU) - cpu_before);
    EXPECT_EQ(counted, c.code == ZR_OK ? 1u : 0u);
    if (c.code != ZR_OK) ExpectOneErrorLine(log, "zrDTXMemFlush");
  }
  // No flush, accepted or refused, may land on the neighbouring block.
  EXPECT_EQ(zr::testing::FlushCount(neighbour.virt_addr, ZRDTX_FLUSH_TO_CPU), 0u);
}

TEST_F(ZrMemoryTest, FlushOfFreedMemoryFails) {
  zrDTXSysMem mem{};
  ASSERT_EQ(zrDTXMallocCached(&mem, 256, 0), ZR_OK);
  // Freed directly, not through Allocate, so that TearDown does not free it again.
  ASSERT_EQ(zrDTXFree(&mem), ZR_OK);
  LogCapture log;
  EXPECT_EQ(zrDTXMemFlush(&mem, ZRDTX_FLUSH_TO_DEVICE), ZR_ERR_UNKNOWN_HANDLE);
  ExpectOneErrorLine(log, "not inside a live allocation");
}

TEST_F(ZrMemoryTest, FlushLogKeepsTheOrderOfFlushes) {
  const zrDTXSysMem a = Allocate(128);
  const zrDTXSysMem b = Allocate(128);
  // b is flushed before a, so a log that sorted entries by address or by allocation would fail the
  // order checks.
  zr::testing::StartFlushLog();
  zrDTXSysMem first = b;
  zrDTXSysMem second = a;
  ASSERT_EQ(zrDTXMemFlush(&first, ZRDTX_FLUSH_TO_DEVICE), ZR_OK);
  ASSERT_EQ(zrDTXMemFlush(&second, ZRDTX_FLUSH_TO_CPU), ZR_OK);
  const auto flushes = zr::testing::TakeFlushLog();
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].virt_addr, b.virt_addr);
  EXPECT_EQ(flushes[0].flag, ZRDTX_FLUSH_TO_DEVICE);
  EXPECT_EQ(flushes[1].virt_addr, a.virt_addr);
  EXPECT_EQ(flushes[1].flag, ZRDTX_FLUSH_TO_CPU);
}

TEST_F(ZrMemoryTest, InjectedFailureHitsOnlyTheNthCall) {
  // Only the second zrDTXMallocCached call fails, returning 77. The first Allocate is call 1, the
  // explicit call below is call 2, and the second Allocate is call 3, which must succeed again.
  zr::testing::FailCall(zr::testing::Call::kDTXMallocCached, 2, 77);
  zrDTXSysMem mem{};
  Allocate(64);
  {
    LogCapture log;
    // mem never receives a block and is never added to live_, so nothing is left for TearDown to
    // free.
    EXPECT_EQ(zrDTXMallocCached(&mem, 64, 0), 77);
    EXPECT_TRUE(log.HasFragment("injected failure")) << log.Dump();
  }
  Allocate(64);
}

}  // namespace
