// Test-only controls of the host accelerator runtime: fault injection and counters, so that every
// failure road of the engine can be driven from a test and its flush and task discipline checked.
// Not installed; a device build has no such header.
//
// Threads: every function may be called from any thread. Injected faults are consumed by the
// runtime threads and the calling threads as the counted events happen.
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/zr_runtime.h"

namespace zr::testing {

// The sixteen runtime functions, for counting calls and failing one of them.
enum class Call : int32_t {
  kDNNInitializeFromFiles,
  kDNNGetModelNameList,
  kDNNGetModelHandle,
  kDNNGetInputCount,
  kDNNGetOutputCount,
  kDNNGetInputTensorProperties,
  kDNNGetOutputTensorProperties,
  kDNNRelease,
  kDTXMallocCached,
  kDTXFree,
  kDTXMemFlush,
  kDNNInferV2,
  kDTXSubmitTask,
  kDTXWaitTaskDone,
  kDTXSetTaskDoneCb,
  kDTXReleaseTask,
};
inline constexpr int32_t kCallCount = 16;

ZR_API const char* CallName(Call call);

// The nth call of `call` from now (1 = the next one) fails with `code` before doing anything.
// Several injections may be armed at once, also for one function.
ZR_API void FailCall(Call call, int32_t nth, int32_t code);
// Calls of `call` made since the process started (including failed ones).
ZR_API uint64_t CallCount(Call call);

// The nth task to start from now finishes with `status` without running its model.
ZR_API void FailTask(int32_t nth, int32_t status);
// Every task started from now sleeps this long on its core before it runs (0 turns it off).
ZR_API void DelayTasks(int32_t milliseconds);
// While paused, a task that reaches a core holds the core and waits before it runs.
ZR_API void PauseTasks();
ZR_API void ResumeTasks();

// Disarms every injection, clears the delay and resumes paused tasks. Counters keep running.
ZR_API void ResetFaults();

struct MemoryCounters {
  uint64_t allocations_live;
  uint64_t bytes_live;
  uint64_t allocations_total;
  uint64_t flushes_to_device;  // successful flushes with ZRDTX_FLUSH_TO_DEVICE
  uint64_t flushes_to_cpu;     // successful flushes with ZRDTX_FLUSH_TO_CPU
};
ZR_API MemoryCounters ReadMemoryCounters();

// Successful flushes with `flag` of the live allocation that contains `address` (0 if none).
ZR_API uint64_t FlushCount(const void* address, int32_t flag);

// One successful flush, as the runtime saw it.
struct FlushRecord {
  const void* virt_addr;
  uint64_t size;
  int32_t flag;
};
// Starts recording flushes (dropping what was recorded); TakeFlushLog stops and returns them.
ZR_API void StartFlushLog();
ZR_API std::vector<FlushRecord> TakeFlushLog();

struct TaskCounters {
  uint64_t tasks_live;  // created and not yet released
  uint64_t tasks_created;
  uint64_t tasks_submitted;
  uint64_t tasks_completed;  // ran (or were failed by injection) and finished
  uint64_t tasks_failed;     // completed with a non-zero status
  uint64_t run_nanoseconds;  // time tasks spent running their models, callbacks excluded
  uint64_t tasks_cancelled;  // released while queued
  uint64_t tasks_run_on_core[ZRDTX_CORE_COUNT];
  uint32_t busy_cores;      // cores holding a task right now
  uint32_t max_busy_cores;  // highest busy_cores since the last ResetMaxBusyCores
  uint32_t queued_tasks;    // submitted, waiting for a core
};
ZR_API TaskCounters ReadTaskCounters();
// The schedule of the last task that zrDTXSubmitTask accepted.
ZR_API zrDTXTaskSchedule LastSubmittedSchedule();
ZR_API void ResetMaxBusyCores();
// Size of the process-wide compute pool that tasks share.
ZR_API uint32_t WorkerPoolSize();

struct PackCounters {
  uint64_t packs_live;          // pack handles not yet released
  uint64_t packs_loaded_total;  // successful zrDNNInitializeFromFiles
  uint64_t files_mapped_live;   // distinct pack files mapped right now
  uint64_t files_mapped_total;  // mappings ever made (a shared file counts once per mapping)
  uint64_t warmups_started;     // mappings whose reading-in began (those that fit in memory)
  uint64_t warmups_live;        // reading-in threads not yet joined
};
ZR_API PackCounters ReadPackCounters();

// Replaces the reader of the memory available (bytes) that decides whether a new mapping is read
// in; null restores the system's figure.
ZR_API void SetAvailableMemoryReader(uint64_t (*reader)());

}  // namespace zr::testing
