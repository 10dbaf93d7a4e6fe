/*
 * Emulates device memory inside the host process. Allocate maps anonymous, zero-filled pages
 * rounded up to the page size, with one PROT_NONE guard page behind them. It gives each block a
 * synthetic physical address that only grows and records the block under the write lock, keyed by
 * its virtual start. Free accepts only a block's exact start with its matching physical address,
 * while Find maps any range inside a block back to it. Blocks are shared, so anyone holding one
 * keeps the mapping alive until the last reference drops and the destructor unmaps it.
 */
#include "zrdtx/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "host/log.h"

namespace zr::host {
namespace {

// Device addresses start high so that a zero or small value is never mistaken for one.
constexpr uint64_t kPhysicalBase = 0x100000000ull;
// Larger requests are refused outright instead of asking the kernel for absurd mappings.
constexpr uint64_t kMaxAllocation = 1ull << 46;

size_t PageSize() {
  // Queried once and cached on first use.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

Allocation::Allocation(uint8_t* base_in, uint64_t size_in, size_t mapped_in, uint64_t phy_in)
    : base(base_in), size(size_in), mapped(mapped_in), phy(phy_in) {}

// Unmaps the guard page too. It runs when the last shared_ptr to the block goes away, which may be
// after Free.
Allocation::~Allocation() { ::munmap(base, mapped); }

bool Allocation::Contains(const void* address, uint64_t bytes) const {
  const auto start = reinterpret_cast<uintptr_t>(address);
  const auto begin = reinterpret_cast<uintptr_t>(base);
  // The checks run in an order that cannot overflow: the offset is tested against size before size
  // - offset is computed. Example: with size 100 and start at base + 40, a length of 60 fits and
  // 61 does not. The guard page and the rounding slack are never inside.
  return start >= begin && start - begin <= size && bytes <= size - (start - begin);
}

MemoryRegistry& MemoryRegistry::Instance() {
  // Never destroyed: tasks and engine objects may free memory during static destruction.
  static MemoryRegistry* registry = [] {
    auto* r = new MemoryRegistry();
    // The first allocation gets kPhysicalBase.
    r->next_phy_ = kPhysicalBase;
    return r;
  }();
  return *registry;
}

int MemoryRegistry::Allocate(uint64_t size, int32_t device, zrDTXSysMem* out) {
  if (out == nullptr) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMallocCached: null memory record");
    return ZR_ERR_INVALID_ARGUMENT;
  }
  // The device number is only checked to be non-negative; it does not affect placement.
  if (size == 0 || device < 0) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMallocCached: bad request of {} bytes on device {}", size, device);
    return ZR_ERR_INVALID_ARGUMENT;
  }
  if (size > kMaxAllocation) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMallocCached: {} bytes exceed the limit of {}", size,
                 kMaxAllocation);
    return ZR_ERR_OUT_OF_MEMORY;
  }
  const size_t page = PageSize();
  // Example: a 5000-byte request on 4096-byte pages gives 8192 usable bytes and 12288 mapped.
  const size_t usable = (static_cast<size_t>(size) + page - 1) / page * page;
  const size_t mapped = usable + page;  // one guard page catches a run past the end
  // Anonymous mappings start zeroed, so new blocks read as zeros.
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMallocCached: out of memory for {} bytes", size);
    return ZR_ERR_OUT_OF_MEMORY;
  }
  ::mprotect(static_cast<uint8_t*>(base) + usable, page, PROT_NONE);

  std::unique_lock<std::shared_mutex> lock(mutex_);
  const uint64_t phy = next_phy_;
  // The physical cursor moves one page beyond the mapped size, so consecutive blocks have gaps
  // between them. Example: 12288 mapped bytes move the cursor by 16384.
  next_phy_ += mapped + page;
  auto allocation = std::make_shared<Allocation>(static_cast<uint8_t*>(base), size, mapped, phy);
  live_.emplace(reinterpret_cast<uintptr_t>(base), std::move(allocation));
  // Counts the bytes requested, not the pages mapped.
  bytes_live_ += size;
  allocations_total_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();

  // The record is filled only on success, after the lock is released.
  out->phy_addr = phy;
  out->virt_addr = base;
  out->size = size;
  return ZR_OK;
}

int MemoryRegistry::Free(const zrDTXSysMem& mem) {
  std::shared_ptr<Allocation> released;  // unmapped after the lock, once no task holds it
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto it = live_.find(reinterpret_cast<uintptr_t>(mem.virt_addr));
    // A pointer inside a block, or a record whose physical address does not match, is refused, so
    // only the record Allocate returned can free a block.
    if (it == live_.end() || it->second->phy != mem.phy_addr) {
      lock.unlock();
      ZR_LOG_ERROR(kDtxTag,
                   "zrDTXFree: record (virt {}, phy {:#x}) is not the start of a live allocation",
                   mem.virt_addr, mem.phy_addr);
      return ZR_ERR_UNKNOWN_HANDLE;
    }
    // released goes out of scope at the end of the function, after the lock. The pages are
    // unmapped then only if no other holder still has the block.
    released = std::move(it->second);
    live_.erase(it);
    bytes_live_ -= released->size;
  }
  return ZR_OK;
}

int MemoryRegistry::Flush(const zrDTXSysMem& mem, int32_t flag) {
  if (flag != ZRDTX_FLUSH_TO_CPU && flag != ZRDTX_FLUSH_TO_DEVICE) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMemFlush: unknown flag {}", flag);
    return ZR_ERR_INVALID_ARGUMENT;
  }
  std::shared_ptr<Allocation> allocation;
  // A zero-length range leaves allocation null and is refused.
  if (mem.size > 0) allocation = Find(mem.virt_addr, mem.size);
  if (allocation == nullptr) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXMemFlush: range at {} of {} bytes is not inside a live allocation",
                 mem.virt_addr, mem.size);
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  // Host memory is coherent: a flush only has to be valid, and is counted for the tests.
  if (flag == ZRDTX_FLUSH_TO_CPU) {
    allocation->flushes_to_cpu.fetch_add(1, std::memory_order_relaxed);
    flushes_to_cpu_.fetch_add(1, std::memory_order_relaxed);
  } else {
    allocation->flushes_to_device.fetch_add(1, std::memory_order_relaxed);
    flushes_to_device_.fetch_add(1, std::memory_order_relaxed);
  }
  // The flag is read without the log lock, so a flush that races StartFlushLog or TakeFlushLog may
  // or may not be recorded.
  if (recording_flushes_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(flush_log_mutex_);
    flush_log_.push_back({mem.virt_addr, mem.size, flag});
  }
  return ZR_OK;
}

std::shared_ptr<Allocation> MemoryRegistry::Find(const void* address, uint64_t bytes) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return FindLocked(address, bytes);
}

std::shared_ptr<Allocation> MemoryRegistry::FindLocked(const void* address, uint64_t bytes) const {
  // upper_bound finds the first block starting after address. The entry before it is the only
  // block that could contain address.
  auto it = live_.upper_bound(reinterpret_cast<uintptr_t>(address));
  if (it == live_.begin()) return nullptr;
  --it;
  return it->second->Contains(address, bytes) ? it->second : nullptr;
}

testing::MemoryCounters MemoryRegistry::Counters() const {
  testing::MemoryCounters counters{};
  {
    // Live counts come from one locked snapshot; the atomic totals are read afterwards, so they
    // are not in the same snapshot.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    counters.allocations_live = live_.size();
    counters.bytes_live = bytes_live_;
  }
  counters.allocations_total = allocations_total_.load(std::memory_order_relaxed);
  counters.flushes_to_device = flushes_to_device_.load(std::memory_order_relaxed);
  counters.flushes_to_cpu = flushes_to_cpu_.load(std::memory_order_relaxed);
  return counters;
}

void MemoryRegistry::StartFlushLog() {
  std::lock_guard<std::mutex> lock(flush_log_mutex_);
  flush_log_.clear();
  // Drops any earlier records, so each log starts empty.
  recording_flushes_.store(true, std::memory_order_relaxed);
}

std::vector<testing::FlushRecord> MemoryRegistry::TakeFlushLog() {
  std::lock_guard<std::mutex> lock(flush_log_mutex_);
  recording_flushes_.store(false, std::memory_order_relaxed);
  // Stops recording and hands over everything recorded since StartFlushLog.
  return std::move(flush_log_);
}

}  // namespace zr::host
