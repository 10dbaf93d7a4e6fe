// Tasks and the four virtual accelerator cores of the host runtime.
//
// A task is created around a body (the model run) and the memory pins it needs, optionally given
// a completion callback, then submitted with a priority and a backend mask. A dispatcher hands
// queued tasks to idle cores, highest priority first and in submission order among equals; each
// core runs one task at a time on its own thread, then calls the task's callback on that thread.
// A task is done when its callback has returned; waiters wake then.
//
// Threads: every member may be called from any thread, including from a completion callback
// (which may release its own task). One mutex guards the task table, the queue, the cores'
// assignments and every task's state; bodies and callbacks run outside it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "host/host_api.h"

namespace zr::host {

enum class TaskState { kCreated, kQueued, kRunning, kDone };

struct Task {
  uint64_t id = 0;
  TaskBody body;
  std::vector<MemoryPin> pins;
  zrDTXTaskDoneCb callback = nullptr;
  void* user = nullptr;
  zrDTXTaskSchedule schedule{};
  uint32_t cores = 0;     // bit i: core i may run the task
  uint64_t sequence = 0;  // submission order
  TaskState state = TaskState::kCreated;
  int32_t status = ZR_OK;
  std::condition_variable done;  // signalled when state becomes kDone
};

class TaskRuntime {
 public:
  static TaskRuntime& Instance();

  int CreateOrRearm(zrDTXTaskHandle* handle, TaskBody body, std::vector<MemoryPin> pins);
  int SetCallback(zrDTXTaskHandle handle, zrDTXTaskDoneCb callback, void* user);
  int Submit(zrDTXTaskHandle handle, const zrDTXTaskSchedule& schedule);
  int Wait(zrDTXTaskHandle handle, int32_t timeout_ms);
  int Release(zrDTXTaskHandle handle);

  // Stops the cores after their current task; queued tasks are cancelled. Called at exit.
  void Shutdown();

  testing::TaskCounters Counters();
  void ResetMaxBusyCores();
  zrDTXTaskSchedule LastSchedule();

 private:
  struct Core {
    std::thread thread;
    std::condition_variable wake;
    std::shared_ptr<Task> assigned;
    bool busy = false;
  };
  // Queue order: higher priority first, then submission order.
  using QueueKey = std::pair<int64_t, uint64_t>;

  TaskRuntime() = default;
  std::shared_ptr<Task> FindLocked(zrDTXTaskHandle handle);
  void StartCoresLocked();
  // Hands queued tasks to idle cores; preferred_core (when idle and allowed) goes first.
  void DispatchLocked(int32_t preferred_core = -1);
  void CancelLocked(Task& task, std::vector<TaskBody>& graveyard);
  void CoreLoop(int32_t core);

  std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<Task>> tasks_;  // live handles
  std::map<QueueKey, std::shared_ptr<Task>> queue_;
  std::array<Core, ZRDTX_CORE_COUNT> cores_;
  bool started_ = false;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  uint64_t next_sequence_ = 0;
  testing::TaskCounters counters_{};
  zrDTXTaskSchedule last_schedule_{};
};

}  // namespace zr::host
