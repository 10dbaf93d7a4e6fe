/*
 * Turns the manager's asynchronous inference into a blocking call. Run flushes the listed inputs,
 * starts the task and waits on a promise until Complete fulfils it. Complete flushes outputs,
 * releases the task handle and sets the promise with the final status. There is one promise per
 * object, so a second Run must not start before the first Run's Complete.
 */
#include "lm_model/common/blocking_inference.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

int32_t BlockingInference::Run(const std::string& model_name, const utils::InferParam& param,
                               const std::vector<int32_t>& flush_inputs,
                               utils::ModelManager::TaskDoneCallback on_done) {
  if (manager_.FlushInputMem(model_name, utils::kClean, flush_inputs) != 0) {
    TORV_LOG_ERROR_AS(tag_, "FlushInputMem failed");
    return -1;
  }
  // A fresh promise for each run, since a promise can be satisfied only once.
  task_done_ = std::promise<int32_t>();
  std::future<int32_t> task_done_ret = task_done_.get_future();
  if (manager_.InferTaskAsync(model_name, &task_handle_, param, std::move(on_done)) != 0) {
    TORV_LOG_ERROR_AS(tag_, "InferTaskAsync failed");
    return -1;
  }
  int32_t status = -1;
  try {
    status = task_done_ret.get();
  } catch (const std::exception& e) {
    TORV_LOG_ERROR_AS(tag_, "Exception in task_done_ret.get(): {}", e.what());
    return -1;
  } catch (...) {
    TORV_LOG_ERROR_AS(tag_, "Unknown exception in task_done_ret.get()");
    return -1;
  }
  // Complete has already handed this handle back to the manager, so only the stale pointer is
  // cleared here.
  task_handle_ = nullptr;
  if (status != 0) {
    TORV_LOG_ERROR_AS(tag_, "InferTaskDoneCb failed");
    return status;
  }
  return 0;
}

void BlockingInference::Complete(void* task, int32_t status, const std::string& model_name,
                                 const std::vector<int32_t>& flush_outputs) {
  // Outputs are flushed only after a successful task, and a flush failure becomes the status that
  // Run returns.
  if (status == 0) status = manager_.FlushOutputMem(model_name, utils::kInvalidate, flush_outputs);
  manager_.ReleaseTaskHandle(task);
  // Last: the waiting request thread may go on to destroy the model as soon as it wakes.
  task_done_.set_value(status);
}

}  // namespace torv::lm_model
