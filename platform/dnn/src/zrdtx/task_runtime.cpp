/*
 * Runs tasks on ZRDTX_CORE_COUNT worker threads, all coordinated by one mutex. A task is created
 * or re-armed (kCreated), may be given a callback, and is submitted (kQueued) into a map ordered
 * by priority, then by submission order. DispatchLocked hands queued tasks to idle cores they are
 * allowed on, and each core runs the body (kRunning) outside the lock. The core then calls the
 * callback, drops the body and pins, and finally marks the task kDone, wakes its waiters and
 * dispatches again. Release forgets a handle at once and cancels the task if it is still queued.
 * Core threads start on the first submission, and Shutdown cancels the queue and joins them.
 */
#include "zrdtx/task_runtime.h"

#include <chrono>

#include "host/log.h"
#include "zrdtx/faults.h"

namespace zr::host {
namespace {

// Handles are ids tagged high, never reused, so a stale or stray value is never mistaken for a
// live task.
constexpr uint64_t kTaskHandleTag = 0x7a54000000000000ull;
// One bit per core.
constexpr uint32_t kAllCores = (1u << ZRDTX_CORE_COUNT) - 1;

// The task whose callback the current thread is running, so that a wait on it can be refused.
thread_local uint64_t tls_callback_task = 0;

uint64_t IdOf(zrDTXTaskHandle handle) { return reinterpret_cast<uintptr_t>(handle); }
zrDTXTaskHandle HandleOf(uint64_t id) { return reinterpret_cast<zrDTXTaskHandle>(id); }

// The BACKEND_ANY bit selects every core. Otherwise each low bit names a core, and bits past the
// core count are dropped. Example with 4 cores: 0x13 gives 0x3.
uint32_t CoresOf(uint64_t mask) {
  if (mask & ZRDTX_BACKEND_ANY) return kAllCores;
  return static_cast<uint32_t>(mask) & kAllCores;
}

const char* StateName(TaskState state) {
  switch (state) {
    case TaskState::kCreated: return "created";
    case TaskState::kQueued: return "queued";
    case TaskState::kRunning: return "running";
    case TaskState::kDone: return "done";
  }
  return "?";
}

int32_t RunBody(const Task& task) {
  int32_t status = ZR_OK;
  // An injected fault fails the task with its status, and the body is never run.
  if (ApplyTaskStartFaults(&status)) return status;
  try {
    // A task with no body counts as a success.
    return task.body ? task.body() : ZR_OK;
  } catch (const std::exception& e) {
    ZR_LOG_ERROR(kDtxTag, "task {:#x}: model run threw: {}", task.id, e.what());
  } catch (...) {
    ZR_LOG_ERROR(kDtxTag, "task {:#x}: model run threw", task.id);
  }
  // Reached only when the body threw; the exception becomes an execution error.
  return ZR_ERR_EXECUTION;
}

}  // namespace

TaskRuntime& TaskRuntime::Instance() {
  // Never destroyed: handles may be released from static destructors after the cores stopped.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

std::shared_ptr<Task> TaskRuntime::FindLocked(zrDTXTaskHandle handle) {
  const auto it = tasks_.find(IdOf(handle));
  return it == tasks_.end() ? nullptr : it->second;
}

int TaskRuntime::CreateOrRearm(zrDTXTaskHandle* handle, TaskBody body,
                               std::vector<MemoryPin> pins) {
  // If *handle names a live task it is reused; otherwise a new task is made and its handle written
  // to *handle.
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::shared_ptr<Task> task = FindLocked(*handle)) {
    if (task->state == TaskState::kQueued || task->state == TaskState::kRunning) {
      lock.unlock();
      ZR_LOG_ERROR(kDtxTag, "zrDNNInferV2: task {:#x} is still {}", task->id,
                   StateName(task->state));
      return ZR_ERR_BAD_STATE;
    }
    std::swap(task->body, body);  // the old body is destroyed after the lock
    task->pins.swap(pins);
    // A re-armed task loses its callback, so SetCallback has to be called again before the next
    // Submit.
    task->callback = nullptr;
    task->user = nullptr;
    task->status = ZR_OK;
    task->state = TaskState::kCreated;
    ++counters_.tasks_created;
    return ZR_OK;
  }
  auto task = std::make_shared<Task>();
  // Ids come from a counter that only grows, tagged high, so a released handle never comes back.
  task->id = kTaskHandleTag | ++next_id_;
  task->body = std::move(body);
  task->pins = std::move(pins);
  tasks_.emplace(task->id, task);
  ++counters_.tasks_created;
  *handle = HandleOf(task->id);
  return ZR_OK;
}

int TaskRuntime::SetCallback(zrDTXTaskHandle handle, zrDTXTaskDoneCb callback, void* user) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::shared_ptr<Task> task = FindLocked(handle);
  // A callback can be set only before submission; once a task is queued, running or done it is
  // refused.
  if (task == nullptr || task->state != TaskState::kCreated) {
    // The state is captured before unlocking, for the log line below.
    const TaskState state = task ? task->state : TaskState::kDone;
    lock.unlock();
    if (task == nullptr) {
      ZR_LOG_ERROR(kDtxTag, "zrDTXSetTaskDoneCb: unknown task handle {}", handle);
      return ZR_ERR_UNKNOWN_HANDLE;
    }
    ZR_LOG_ERROR(kDtxTag, "zrDTXSetTaskDoneCb: task {} is already {}", handle, StateName(state));
    return ZR_ERR_BAD_STATE;
  }
  task->callback = callback;
  task->user = user;
  return ZR_OK;
}

int TaskRuntime::Submit(zrDTXTaskHandle handle, const zrDTXTaskSchedule& schedule) {
  const uint32_t cores = CoresOf(schedule.backend_mask);
  std::unique_lock<std::mutex> lock(mutex_);
  const std::shared_ptr<Task> task = FindLocked(handle);
  if (task == nullptr) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXSubmitTask: unknown task handle {}", handle);
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  if (cores == 0) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXSubmitTask: backend mask {:#x} names no core",
                 schedule.backend_mask);
    return ZR_ERR_NO_BACKEND;
  }
  // Once Shutdown has begun, no new task is accepted.
  if (task->state != TaskState::kCreated || stopping_) {
    const char* state =
        stopping_ ? "refused: the runtime is shutting down" : StateName(task->state);
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXSubmitTask: task {} is {}", handle, state);
    return ZR_ERR_BAD_STATE;
  }
  task->schedule = schedule;
  task->cores = cores;
  task->sequence = ++next_sequence_;
  task->state = TaskState::kQueued;
  // The key negates the priority so that higher priorities sort first in the ascending map, and
  // the sequence keeps equal priorities in submission order. Example: priority 5 (key -5) runs
  // before priority 1 (key -1).
  queue_.emplace(QueueKey{-static_cast<int64_t>(schedule.priority), task->sequence}, task);
  ++counters_.tasks_submitted;
  last_schedule_ = schedule;
  // Core threads are started lazily, on the first accepted submission.
  StartCoresLocked();
  DispatchLocked();
  return ZR_OK;
}

int TaskRuntime::Wait(zrDTXTaskHandle handle, int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::shared_ptr<Task> task = FindLocked(handle);
  if (task == nullptr) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXWaitTaskDone: unknown task handle {}", handle);
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  // Inside its own callback the task is still kRunning, because kDone is set only after the
  // callback returns, so this wait would never end.
  if (task->state == TaskState::kCreated || tls_callback_task == task->id) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXWaitTaskDone: task {} {}", handle,
                 tls_callback_task == task->id ? "is waited on from its own callback"
                                               : "was never submitted");
    return ZR_ERR_BAD_STATE;
  }
  const auto done = [&] { return task->state == TaskState::kDone; };
  // A negative timeout waits without limit; a timeout of 0 checks the state once.
  if (timeout_ms < 0) {
    // The local shared_ptr keeps the task alive, so a concurrent Release cannot destroy it during
    // the wait.
    task->done.wait(lock, done);
  } else if (!task->done.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXWaitTaskDone: task {} not done after {} ms", handle, timeout_ms);
    return ZR_ERR_TIMEOUT;
  }
  // A cancelled task reports ZR_ERR_CANCELLED here.
  const int32_t status = task->status;
  lock.unlock();
  if (status != ZR_OK) {
    ZR_LOG_ERROR(kDtxTag, "zrDTXWaitTaskDone: task {} finished with status {}", handle, status);
  }
  return status;
}

int TaskRuntime::Release(zrDTXTaskHandle handle) {
  // Both outlive the lock: a task's body may hold the last reference to a whole pack.
  std::shared_ptr<Task> task;
  std::vector<TaskBody> graveyard;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = tasks_.find(IdOf(handle));
  if (it == tasks_.end()) {
    lock.unlock();
    ZR_LOG_ERROR(kDtxTag, "zrDTXReleaseTask: unknown task handle {}", handle);
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  // The handle becomes unknown at once, even while the task runs; the core keeps its own
  // reference.
  task = std::move(it->second);
  tasks_.erase(it);
  // A running task finishes on its core, which drops its body and pins then.
  if (task->state == TaskState::kQueued) CancelLocked(*task, graveyard);
  return ZR_OK;
}

// The caller holds the mutex. The queue key is rebuilt from the stored priority and sequence.
void TaskRuntime::CancelLocked(Task& task, std::vector<TaskBody>& graveyard) {
  queue_.erase(QueueKey{-static_cast<int64_t>(task.schedule.priority), task.sequence});
  task.state = TaskState::kDone;
  task.status = ZR_ERR_CANCELLED;
  task.pins.clear();
  // The body goes to the caller's graveyard, so its destructor runs after the caller releases the
  // lock.
  graveyard.push_back(std::move(task.body));
  ++counters_.tasks_cancelled;
  task.done.notify_all();
}

void TaskRuntime::StartCoresLocked() {
  if (started_) return;
  started_ = true;
  for (int32_t core = 0; core < ZRDTX_CORE_COUNT; ++core) {
    // The threads use this; the runtime is never destroyed, so it outlives them.
    cores_[core].thread = std::thread(&TaskRuntime::CoreLoop, this, core);
  }
}

// A preferred_core below zero means no core is preferred.
void TaskRuntime::DispatchLocked(int32_t preferred_core) {
  uint32_t idle = 0;
  for (int32_t core = 0; core < ZRDTX_CORE_COUNT; ++core) {
    if (!cores_[core].busy) idle |= 1u << core;
  }
  // Walks the queue from the highest priority. A task whose allowed cores are all busy is skipped,
  // so lower-priority tasks for other cores can still start.
  for (auto it = queue_.begin(); it != queue_.end() && idle != 0;) {
    const uint32_t usable = it->second->cores & idle;
    if (usable == 0) {
      ++it;
      continue;
    }
    // A core that just finished is awake: handing it the next task spares waking another one.
    const int32_t core = preferred_core >= 0 && (usable & (1u << preferred_core)) != 0
                             ? preferred_core
                             : __builtin_ctz(usable);
    Core& target = cores_[core];
    target.assigned = std::move(it->second);
    target.busy = true;
    idle &= ~(1u << core);
    it = queue_.erase(it);
    ++counters_.busy_cores;
    if (counters_.busy_cores > counters_.max_busy_cores) {
      counters_.max_busy_cores = counters_.busy_cores;
    }
    target.wake.notify_one();
  }
}

void TaskRuntime::CoreLoop(int32_t core) {
  Core& self = cores_[core];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Assigned work comes before stopping, so a task handed over before Shutdown still runs.
    self.wake.wait(lock, [&] { return self.assigned != nullptr || stopping_; });
    if (self.assigned == nullptr) return;
    const std::shared_ptr<Task> task = std::move(self.assigned);
    // Set under the lock, so Release no longer cancels the task and CreateOrRearm refuses it.
    task->state = TaskState::kRunning;
    lock.unlock();

    const auto started = std::chrono::steady_clock::now();
    // The body runs without the lock, so other cores can dispatch and run at the same time.
    const int32_t status = RunBody(*task);
    // Counted before the callback, which is where the submitter learns the task ended.
    const auto ran = std::chrono::steady_clock::now() - started;
    lock.lock();
    counters_.run_nanoseconds +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ran).count());
    lock.unlock();
    if (task->callback != nullptr) {
      // Marks this thread as running the task's callback, so Wait refuses a wait on it from here.
      tls_callback_task = task->id;
      try {
        task->callback(HandleOf(task->id), status, task->user);
      } catch (...) {
        ZR_LOG_ERROR(kDtxTag, "task {:#x}: completion callback threw", task->id);
      }
      tls_callback_task = 0;
    }

    // Dropped before the task counts as done, so that a waiter finds the model and the memory
    // released; nothing else touches a running task's body or pins.
    task->body = nullptr;
    task->pins.clear();

    lock.lock();
    // The status is published together with kDone, under the lock that Wait checks.
    task->status = status;
    task->state = TaskState::kDone;
    ++counters_.tasks_completed;
    if (status != ZR_OK) ++counters_.tasks_failed;
    ++counters_.tasks_run_on_core[core];
    --counters_.busy_cores;
    self.busy = false;
    task->done.notify_all();
    // Prefers this core for the next task; the loop then finds assigned already set and does not
    // sleep.
    DispatchLocked(core);
  }
}

void TaskRuntime::Shutdown() {
  std::vector<TaskBody> graveyard;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call returns at once.
    if (stopping_) return;
    stopping_ = true;
    while (!queue_.empty()) CancelLocked(*queue_.begin()->second, graveyard);
    // Each core is woken; one that already has a task runs it before it sees stopping_.
    for (Core& core : cores_) core.wake.notify_one();
  }
  // Joined outside the lock, because the cores need the mutex to finish.
  for (Core& core : cores_) {
    if (core.thread.joinable()) core.thread.join();
  }
}

testing::TaskCounters TaskRuntime::Counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy of the running counters, completed with the live and queued counts.
  testing::TaskCounters counters = counters_;
  counters.tasks_live = tasks_.size();
  counters.queued_tasks = static_cast<uint32_t>(queue_.size());
  return counters;
}

zrDTXTaskSchedule TaskRuntime::LastSchedule() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_schedule_;
}

void TaskRuntime::ResetMaxBusyCores() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Restarts the high-water mark at the current number of busy cores.
  counters_.max_busy_cores = counters_.busy_cores;
}

}  // namespace zr::host
