// Accelerator memory of the host runtime: page-backed, zeroed blocks with a guard page behind
// each, synthetic physical addresses, and a registry of live allocations that maps any virtual
// address back to its block.
//
// Threads: every member may be called from any thread; the registry is guarded by a
// reader-writer lock (lookups, flushes and task checks read; allocation and free write).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"

namespace zr::host {

struct Allocation {
  Allocation(uint8_t* base, uint64_t size, size_t mapped, uint64_t phy);
  ~Allocation();
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  bool Contains(const void* address, uint64_t bytes) const;

  uint8_t* const base;
  const uint64_t size;  // bytes asked for
  const size_t mapped;  // bytes mapped, guard page included
  const uint64_t phy;
  std::atomic<uint64_t> flushes_to_cpu{0};
  std::atomic<uint64_t> flushes_to_device{0};
};

class MemoryRegistry {
 public:
  static MemoryRegistry& Instance();

  int Allocate(uint64_t size, int32_t device, zrDTXSysMem* out);
  int Free(const zrDTXSysMem& mem);
  int Flush(const zrDTXSysMem& mem, int32_t flag);

  // The live allocation holding [address, address + bytes), or null.
  std::shared_ptr<Allocation> Find(const void* address, uint64_t bytes) const;

  testing::MemoryCounters Counters() const;
  void StartFlushLog();
  std::vector<testing::FlushRecord> TakeFlushLog();

 private:
  MemoryRegistry() = default;
  std::shared_ptr<Allocation> FindLocked(const void* address, uint64_t bytes) const;

  mutable std::shared_mutex mutex_;  // guards live_, next_phy_ and bytes_live_
  std::map<uintptr_t, std::shared_ptr<Allocation>> live_;  // by start address
  uint64_t next_phy_;
  uint64_t bytes_live_ = 0;
  std::atomic<uint64_t> allocations_total_{0};
  std::atomic<uint64_t> flushes_to_cpu_{0};
  std::atomic<uint64_t> flushes_to_device_{0};

  std::atomic<bool> recording_flushes_{false};
  std::mutex flush_log_mutex_;  // guards flush_log_
  std::vector<testing::FlushRecord> flush_log_;
};

}  // namespace zr::host
