// What libzrdtx offers libdnn beyond the C interface: memory pins, task creation, the shared
// compute pool and fault injection. Internal to the host runtime; the engine never sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"

namespace zr::host {

// Keeps one allocation alive while a task may still touch it.
using MemoryPin = std::shared_ptr<const void>;

// Pins the live allocation that holds [address, address + bytes), or returns null (bytes > 0).
ZR_API MemoryPin PinRange(const void* address, uint64_t bytes);

// The work of one task: runs on a virtual core and returns the task's status.
using TaskBody = std::function<int()>;

// Creates a task around body, or re-arms *task when it names a live task that is neither queued
// nor running. The pins are held until the task finishes or is released.
ZR_API int CreateOrRearmTask(zrDTXTaskHandle* task, TaskBody body, std::vector<MemoryPin> pins);

// Runs fn over [0, n) in ranges of at least `grain` items on the process-wide compute pool and
// returns when all are done; false when fn threw in some range. A range no larger than `grain`
// runs on the calling thread. fn must not call ParallelFor itself.
ZR_API bool ParallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

// The pool size ZR_HOST_THREADS asks for, or fallback (with a warning) when the value is not a
// thread count from 1 to 1024.
ZR_API uint32_t ParseHostThreads(const char* value, uint32_t fallback);

// Counts a call of a runtime function; returns 0, or the injected code after logging it.
ZR_API int32_t EnterCall(testing::Call call);

}  // namespace zr::host
