// The counters of dnn/zr_testing.h that libzrdtx keeps.
#include "dnn/zr_testing.h"
#include "zrdtx/memory.h"
#include "zrdtx/task_runtime.h"
#include "zrdtx/worker_pool.h"

namespace zr::testing {

// The registry's snapshot of its memory counters.
MemoryCounters ReadMemoryCounters() { return host::MemoryRegistry::Instance().Counters(); }

// The address is looked up as a one-byte range, so any address inside a registered allocation
// finds it. An unknown address, or a flag other than the two flush directions, reads as zero.
uint64_t FlushCount(const void* address, int32_t flag) {
  const auto allocation = host::MemoryRegistry::Instance().Find(address, 1);
  if (allocation == nullptr) return 0;
  if (flag == ZRDTX_FLUSH_TO_CPU) return allocation->flushes_to_cpu.load();
  if (flag == ZRDTX_FLUSH_TO_DEVICE) return allocation->flushes_to_device.load();
  return 0;
}

void StartFlushLog() { host::MemoryRegistry::Instance().StartFlushLog(); }

std::vector<FlushRecord> TakeFlushLog() { return host::MemoryRegistry::Instance().TakeFlushLog(); }

TaskCounters ReadTaskCounters() { return host::TaskRuntime::Instance().Counters(); }

zrDTXTaskSchedule LastSubmittedSchedule() { return host::TaskRuntime::Instance().LastSchedule(); }

void ResetMaxBusyCores() { host::TaskRuntime::Instance().ResetMaxBusyCores(); }

// Asking for the size creates the pool if no job has yet. Its size is fixed there from
// ZR_HOST_THREADS, or else from the hardware thread count.
uint32_t WorkerPoolSize() { return host::WorkerPool::Instance().Size(); }

}  // namespace zr::testing
