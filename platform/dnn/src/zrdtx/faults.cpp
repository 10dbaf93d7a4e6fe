/*
 * Holds one process-wide state for fault injection in tests. Every instrumented call passes
 * through EnterCall, which counts it; if FailCall armed that call number, EnterCall removes the
 * arm, logs and returns the armed code. Before each task a core calls ApplyTaskStartFaults, which
 * waits at the pause gate and numbers the task start. It then applies any failure armed by
 * FailTask and sleeps the delay set by DelayTasks. Arms count from the totals at the moment of
 * arming, and ResetFaults clears arms, delay and pause but never the call or task counters.
 */
#include "zrdtx/faults.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host_api.h"
#include "host/log.h"

namespace zr::host {
namespace {

struct ArmedCall {
  uint64_t at_count;  // the call count that fails
  int32_t code;
};

struct FaultState {
  // One counter per Call value. It counts every entry, whether or not anything is armed.
  std::array<std::atomic<uint64_t>, testing::kCallCount> calls{};
  // Lets the hot path skip the lock while nothing is armed.
  std::atomic<bool> any_call_armed{false};
  std::mutex mutex;  // guards everything below
  std::vector<ArmedCall> armed[testing::kCallCount];
  uint64_t tasks_started = 0;
  std::vector<ArmedCall> failing_tasks;
  int32_t delay_ms = 0;
  bool paused = false;
  std::condition_variable resumed;
};

FaultState& State() {
  // Leaked on purpose so that a core thread still running at exit never touches a destroyed state.
  static FaultState* state = new FaultState();  // never destroyed: runtime threads may outlive exit
  return *state;
}

// The caller must hold s.mutex.
bool AnyArmedLocked(const FaultState& s) {
  for (const auto& list : s.armed) {
    if (!list.empty()) return true;
  }
  return false;
}

// Removes and returns the code armed for `count`, if any.
bool TakeArmed(std::vector<ArmedCall>& list, uint64_t count, int32_t* code) {
  // Removes only the first arm that matches the count.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->at_count == count) {
      *code = it->code;
      list.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t EnterCall(testing::Call call) {
  FaultState& s = State();
  const auto index = static_cast<size_t>(call);
  // Call numbers start at 1: the first call into an entry gets count 1.
  const uint64_t count = s.calls[index].fetch_add(1, std::memory_order_relaxed) + 1;
  // The count is taken before this fast path, so arms stay relative to every call, including those
  // made while nothing was armed.
  if (!s.any_call_armed.load(std::memory_order_acquire)) return 0;
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!TakeArmed(s.armed[index], count, &code)) return 0;
    // Recomputed under the lock, so the flag clears once the last arm on any call has fired.
    s.any_call_armed.store(AnyArmedLocked(s), std::memory_order_release);
  }
  const std::string_view name = testing::CallName(call);
  // The log tag is chosen by the call name's prefix.
  ZR_LOG_ERROR(name.rfind("zrDNN", 0) == 0 ? kDnnTag : kDtxTag,
               "{}: injected failure of call {} with code {}", name, count, code);
  return code;
}

bool ApplyTaskStartFaults(int32_t* status) {
  FaultState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Blocks while paused; ResumeTasks and ResetFaults wake it.
  s.resumed.wait(lock, [&] { return !s.paused; });
  // Tasks are numbered only after they pass the pause gate, in the order they get through it.
  const uint64_t started = ++s.tasks_started;
  const int32_t delay_ms = s.delay_ms;
  const bool fail = TakeArmed(s.failing_tasks, started, status);
  // The sleep happens outside the lock, so other cores and arming calls are not held up. The delay
  // applies to a task that fails as well.
  lock.unlock();
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return fail;
}

}  // namespace zr::host

namespace zr::testing {

const char* CallName(Call call) {
  static constexpr const char* kNames[kCallCount] = {"zrDNNInitializeFromFiles",
                                                     "zrDNNGetModelNameList",
                                                     "zrDNNGetModelHandle",
                                                     "zrDNNGetInputCount",
                                                     "zrDNNGetOutputCount",
                                                     "zrDNNGetInputTensorProperties",
                                                     "zrDNNGetOutputTensorProperties",
                                                     "zrDNNRelease",
                                                     "zrDTXMallocCached",
                                                     "zrDTXFree",
                                                     "zrDTXMemFlush",
                                                     "zrDNNInferV2",
                                                     "zrDTXSubmitTask",
                                                     "zrDTXWaitTaskDone",
                                                     "zrDTXSetTaskDoneCb",
                                                     "zrDTXReleaseTask"};
  const auto index = static_cast<int32_t>(call);
  // An index outside the table gives "unknown call" instead of reading past kNames.
  return index >= 0 && index < kCallCount ? kNames[index] : "unknown call";
}

void FailCall(Call call, int32_t nth, int32_t code) {
  auto& s = host::State();
  const auto index = static_cast<size_t>(call);
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint64_t now = s.calls[index].load(std::memory_order_relaxed);
  // nth counts from the current total: nth 1 fails the next call, and a value below 1 counts as 1.
  // Example: after 5 calls, nth 3 fails call 8.
  s.armed[index].push_back({now + static_cast<uint64_t>(nth < 1 ? 1 : nth), code});
  s.any_call_armed.store(true, std::memory_order_release);
}

uint64_t CallCount(Call call) {
  return host::State().calls[static_cast<size_t>(call)].load(std::memory_order_relaxed);
}

void FailTask(int32_t nth, int32_t status) {
  auto& s = host::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted like FailCall, but against the tasks started so far.
  s.failing_tasks.push_back({s.tasks_started + static_cast<uint64_t>(nth < 1 ? 1 : nth), status});
}

void DelayTasks(int32_t milliseconds) {
  auto& s = host::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A negative delay is stored as 0, which turns the delay off.
  s.delay_ms = milliseconds > 0 ? milliseconds : 0;
}

void PauseTasks() {
  auto& s = host::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.paused = true;
}

void ResumeTasks() {
  auto& s = host::State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.paused = false;
  }
  // Notified after the lock is released, so the woken cores can take the mutex at once.
  s.resumed.notify_all();
}

void ResetFaults() {
  auto& s = host::State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& list : s.armed) list.clear();
    s.any_call_armed.store(false, std::memory_order_release);
    s.failing_tasks.clear();
    s.delay_ms = 0;
    s.paused = false;
  }
  s.resumed.notify_all();
}

}  // namespace zr::testing
