// ModelManager: cache flushes around a run and inference tasks.
#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::utils {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "mod_mgr";

}  // namespace

// Flushes the cache of the input tensors registered under model_name through FlushMem;
// FlushOutputMem below does the same for the output tensors. Both return 0 on success and -1 on
// any failure.
int32_t ModelManager::FlushInputMem(const std::string& model_name, FlushType type,
                                    const std::vector<int32_t>& indices) {
  return FlushMem(model_name, type, indices, input_tensors_);
}

int32_t ModelManager::FlushOutputMem(const std::string& model_name, FlushType type,
                                     const std::vector<int32_t>& indices) {
  return FlushMem(model_name, type, indices, output_tensors_);
}

// Looks up the model's tensors and the runtime flag for the flush type. An empty indices list
// flushes every tensor; otherwise only the listed ones are flushed, in the given order.
int32_t ModelManager::FlushMem(const std::string& model_name, FlushType type,
                               const std::vector<int32_t>& indices, TensorTable& table) {
  const auto found = table.find(model_name);
  if (found == table.end()) {
    TORV_LOG_ERROR(kTag, "flush tensors not found! model_name is: {}.", model_name);
    return -1;
  }
  const auto flag = flush_table_.find(type);
  if (flag == flush_table_.end()) {
    TORV_LOG_ERROR(kTag, "flush type {} not support!", static_cast<int32_t>(type));
    return -1;
  }
  std::vector<zrDNNTensor>& tensors = found->second;
  // Shared by both paths so that a failed zrDTXMemFlush is logged once and stops the whole flush.
  const auto flush = [&](zrDNNTensor& tensor) {
    if (zrDTXMemFlush(&tensor.mem, flag->second) != 0) {
      TORV_LOG_ERROR(kTag, "zrDTXMemFlush failed!");
      return false;
    }
    return true;
  };
  if (indices.empty()) {
    for (zrDNNTensor& tensor : tensors) {
      if (!flush(tensor)) return -1;
    }
    return 0;
  }
  // Stops at the first bad index or failed flush, and tensors flushed before it stay flushed: with
  // 3 tensors and indices {0, 5}, tensor 0 is flushed, then -1 is returned.
  for (const int32_t index : indices) {
    if (index < 0 || static_cast<size_t>(index) >= tensors.size()) {
      TORV_LOG_ERROR(kTag, "flush index {} is out of range for model[{}] with {} tensors", index,
                     model_name, tensors.size());
      return -1;
    }
    if (!flush(tensors[static_cast<size_t>(index)])) return -1;
  }
  return 0;
}

// Builds the runtime task for one inference into *task but does not submit it. SubmitInferTask, or
// the Sync/Async wrappers, run it.
int32_t ModelManager::InferModel(const std::string& model_name, void** task) {
  // Held shared across the lookups and the zrDNNInferV2 call, so several inferences may proceed
  // together while any exclusive holder of dnn_handles_mutex_ is kept out.
  std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
  const zrDNNModelHandle handle = ModelHandleLocked(model_name);
  const auto inputs = input_tensors_.find(model_name);
  const auto outputs = output_tensors_.find(model_name);
  // The runtime reads as many records as the model has tensors: shorter tables must not reach it.
  if (handle == nullptr || inputs == input_tensors_.end() || outputs == output_tensors_.end() ||
      static_cast<int32_t>(inputs->second.size()) != InputCount(model_name) ||
      static_cast<int32_t>(outputs->second.size()) != OutputCount(model_name)) {
    TORV_LOG_ERROR(kTag, "tensors not found! model_name is: {}.", model_name);
    return -1;
  }
  // The runtime takes the outputs before the inputs.
  if (zrDNNInferV2(task, outputs->second.data(), inputs->second.data(), handle) != 0) {
    TORV_LOG_ERROR(kTag, "zrDNNInferV2 for model[{}] failed!", model_name);
    return -1;
  }
  return 0;
}

// The backend mask is the OR of each requested backend's entry in backend_table_. A backend
// missing from the table adds 0, and an empty list uses kBackendDefault. If A maps to 0x1 and B to
// 0x4, {A, B} gives 0x5.
int32_t ModelManager::SubmitInferTask(const std::string& model_name, void* task,
                                      const InferParam& param) {
  const auto mask_of = [this](InferBackend backend) {
    const auto found = backend_table_.find(backend);
    return found == backend_table_.end() ? 0 : found->second;
  };
  uint64_t mask = 0;
  if (param.backends.empty()) {
    mask = mask_of(kBackendDefault);
  } else {
    mask = mask_of(param.backends[0]);
    TORV_LOG_DEBUG(kTag, "backend 0: {}", static_cast<int32_t>(param.backends[0]));
    for (size_t i = 1; i < param.backends.size(); ++i) {
      mask |= mask_of(param.backends[i]);
      TORV_LOG_DEBUG(kTag, "backend {}: {}", i, static_cast<int32_t>(param.backends[i]));
    }
  }
  zrDTXTaskSchedule schedule{};
  schedule.priority = param.priority;
  // Widened through int64_t first, so a negative signed id such as -1 becomes all 64 bits set.
  schedule.id = static_cast<uint64_t>(static_cast<int64_t>(param.sched_id));
  schedule.backend_mask = mask;
  schedule.device = param.sched_device;
  if (zrDTXSubmitTask(task, &schedule) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXSubmitTask for model[{}] failed!", model_name);
    return -1;
  }
  TORV_LOG_DEBUG(kTag, "Submit task success.");
  return 0;
}

// Create, submit, wait, in that order. On a failure after creation, *task stays set and releasing
// it, e.g. through ReleaseTaskHandle, is up to the caller.
int32_t ModelManager::InferTaskSync(const std::string& model_name, void** task,
                                    const InferParam& param, int32_t timeout) {
  if (InferModel(model_name, task) != 0) {
    TORV_LOG_ERROR(kTag, "InferModel for model[ {} ] failed!", model_name);
    return -1;
  }
  if (SubmitInferTask(model_name, *task, param) != 0) {
    TORV_LOG_ERROR(kTag, "SubmitInferTask for model[{}] failed!", model_name);
    return -1;
  }
  if (zrDTXWaitTaskDone(*task, timeout) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXWaitTaskDone for model[{}] failed!", model_name);
    return -1;
  }
  return 0;
}

// Callback and model name live in one slot shared by every async task. Whatever the latest call
// stored is what ZrDtxTaskDoneCallBack hands out.
int32_t ModelManager::InferTaskAsync(const std::string& model_name, void** task,
                                     const InferParam& param, TaskDoneCallback callback) {
  if (InferModel(model_name, task) != 0) {
    TORV_LOG_ERROR(kTag, "InferModel for model[ {} ] failed!", model_name);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(async_mutex_);
    async_model_name_ = model_name;
    // Held by shared_ptr so the completion thread can copy it under the lock and call it outside,
    // keeping the callable alive even if a later call replaces it.
    task_done_cb_ = std::make_shared<const TaskDoneCallback>(std::move(callback));
  }
  // The static trampoline gets this manager back as its user pointer.
  if (zrDTXSetTaskDoneCb(*task, &ModelManager::ZrDtxTaskDoneCallBack, this) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXSetTaskDoneCb for model[{}] failed!", model_name);
    return -1;
  }
  // Counted before the submission: the completion may come before SubmitInferTask returns.
  {
    std::lock_guard<std::mutex> lock(async_mutex_);
    ++tasks_in_flight_;
  }
  if (SubmitInferTask(model_name, *task, param) != 0) {
    TORV_LOG_ERROR(kTag, "SubmitInferTask for model[{}] failed!", model_name);
    std::lock_guard<std::mutex> lock(async_mutex_);
    // Undoes the count taken above and wakes WaitForTasksInFlight if this was the last one.
    if (--tasks_in_flight_ == 0) tasks_finished_.notify_all();
    return -1;
  }
  return 0;
}

// Blocks until every counted async task has finished its completion; the predicate guards against
// spurious wake-ups.
void ModelManager::WaitForTasksInFlight() {
  std::unique_lock<std::mutex> lock(async_mutex_);
  tasks_finished_.wait(lock, [&] { return tasks_in_flight_ == 0; });
}

// The user callback is called outside async_mutex_, so it may start another InferTaskAsync without
// deadlocking on the non-recursive mutex.
void ModelManager::ZrDtxTaskDoneCallBack(void* task, int status, void* user) {
  auto* self = static_cast<ModelManager*>(user);
  std::shared_ptr<const TaskDoneCallback> callback;
  std::string model_name;
  {
    std::lock_guard<std::mutex> lock(self->async_mutex_);
    callback = self->task_done_cb_;
    model_name = self->async_model_name_;
  }
  // The runtime's thread is C: nothing may be thrown into it.
  if (callback != nullptr && *callback) {
    try {
      (*callback)(task, status, model_name);
    } catch (const std::exception& e) {
      TORV_LOG_ERROR(kTag, "task done callback of model[{}] threw: {}", model_name, e.what());
    } catch (...) {
      TORV_LOG_ERROR(kTag, "task done callback of model[{}] threw", model_name);
    }
  }
  // The last touch of the manager: a waiting destructor may free it as soon as the lock is free.
  std::lock_guard<std::mutex> lock(self->async_mutex_);
  if (--self->tasks_in_flight_ == 0) self->tasks_finished_.notify_all();
}

int32_t ModelManager::ReleaseTaskHandle(void* task) {
  if (zrDTXReleaseTask(task) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXReleaseTask failed!");
    return -1;
  }
  return 0;
}

}  // namespace torv::utils
