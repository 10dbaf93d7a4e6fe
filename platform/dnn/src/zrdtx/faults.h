// Fault injection state of the host runtime (see dnn/zr_testing.h): armed call failures, task
// failures, delays and the pause gate.
#pragma once

#include <cstdint>

namespace zr::host {

// Called by a core just before it runs a task: waits while tasks are paused, sleeps the injected
// delay, and returns true with *status set when this task is to fail without running.
bool ApplyTaskStartFaults(int32_t* status);

}  // namespace zr::host
