// The zrDTX functions of the runtime interface, and what libzrdtx offers libdnn.
#include "dnn/zr_runtime.h"
#include "host/guard.h"
#include "host/host_api.h"
#include "host/log.h"
#include "zrdtx/memory.h"
#include "zrdtx/task_runtime.h"
#include "zrdtx/worker_pool.h"

namespace zr::host {
namespace {

using testing::Call;

// Stops the cores at exit, then the pool they feed, before the libraries that tasks and
// callbacks call into are torn down.
struct ShutdownAtExit {
  // Runs during static destruction. Paused tasks resume first, so the runtime's Shutdown is not
  // held up by them. The task runtime stops before the pool; a job that reaches the pool after its
  // Shutdown runs on the caller's own thread.
  ~ShutdownAtExit() {
    testing::ResumeTasks();  // a task held by a test's pause must not hold up the exit
    TaskRuntime::Instance().Shutdown();
    WorkerPool::Instance().Shutdown();
  }
} shutdown_at_exit;

// Shared by zrDTXFree and zrDTXMemFlush: logs which function got the null record and returns the
// invalid-argument code.
int NullRecord(const char* function) {
  ZR_LOG_ERROR(kDtxTag, "{}: null memory record", function);
  return ZR_ERR_INVALID_ARGUMENT;
}

}  // namespace

// A zero-byte range pins nothing and skips the lookup. Otherwise the result is the registry's
// allocation that covers the whole range, or null when none does.
MemoryPin PinRange(const void* address, uint64_t bytes) {
  if (bytes == 0) return nullptr;
  return MemoryRegistry::Instance().Find(address, bytes);
}

int CreateOrRearmTask(zrDTXTaskHandle* task, TaskBody body, std::vector<MemoryPin> pins) {
  return TaskRuntime::Instance().CreateOrRearm(task, std::move(body), std::move(pins));
}

}  // namespace zr::host

using zr::host::Guarded;
using zr::host::kDtxTag;
using zr::testing::Call;

extern "C" {

// Every entry point below follows the same order inside Guarded. EnterCall comes first, and any
// non-zero code it gives is returned before an argument is looked at. Only then does the call
// reach the registry or the task runtime.
int zrDTXMallocCached(zrDTXSysMem* mem, uint64_t size, int device) {
  return Guarded(kDtxTag, "zrDTXMallocCached", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXMallocCached)) return code;
    return zr::host::MemoryRegistry::Instance().Allocate(size, device, mem);
  });
}

int zrDTXFree(zrDTXSysMem* mem) {
  return Guarded(kDtxTag, "zrDTXFree", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXFree)) return code;
    // Checked here because Free takes the record by reference.
    if (mem == nullptr) return zr::host::NullRecord("zrDTXFree");
    return zr::host::MemoryRegistry::Instance().Free(*mem);
  });
}

int zrDTXMemFlush(zrDTXSysMem* mem, int flag) {
  return Guarded(kDtxTag, "zrDTXMemFlush", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXMemFlush)) return code;
    if (mem == nullptr) return zr::host::NullRecord("zrDTXMemFlush");
    return zr::host::MemoryRegistry::Instance().Flush(*mem, flag);
  });
}

int zrDTXSubmitTask(zrDTXTaskHandle task, const zrDTXTaskSchedule* schedule) {
  return Guarded(kDtxTag, "zrDTXSubmitTask", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXSubmitTask)) return code;
    // Submit takes the schedule by reference, so null must stop here. The cast keeps every return
    // of the lambda the same type, as its deduced return type needs.
    if (schedule == nullptr) {
      ZR_LOG_ERROR(kDtxTag, "zrDTXSubmitTask: null schedule");
      return static_cast<int>(ZR_ERR_INVALID_ARGUMENT);
    }
    return zr::host::TaskRuntime::Instance().Submit(task, *schedule);
  });
}

// The timeout goes to TaskRuntime::Wait unchanged.
int zrDTXWaitTaskDone(zrDTXTaskHandle task, int timeout_ms) {
  return Guarded(kDtxTag, "zrDTXWaitTaskDone", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXWaitTaskDone)) return code;
    return zr::host::TaskRuntime::Instance().Wait(task, timeout_ms);
  });
}

// The callback later runs on the thread of the core that ran the task, right after its body.
int zrDTXSetTaskDoneCb(zrDTXTaskHandle task, zrDTXTaskDoneCb callback, void* user) {
  return Guarded(kDtxTag, "zrDTXSetTaskDoneCb", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXSetTaskDoneCb)) return code;
    return zr::host::TaskRuntime::Instance().SetCallback(task, callback, user);
  });
}

// The header allows this call from within the task's own completion callback.
int zrDTXReleaseTask(zrDTXTaskHandle task) {
  return Guarded(kDtxTag, "zrDTXReleaseTask", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDTXReleaseTask)) return code;
    return zr::host::TaskRuntime::Instance().Release(task);
  });
}

}  // extern "C"
