/*
 * Single-model counterpart of the decoder pack. Load creates the manager, picks the model whose
 * name contains name_part, fetches its input and output tensor lists and builds the blocking
 * runner. Run and Complete forward to that runner with empty flush index lists. Release waits for
 * tasks in flight before dropping the runner, the tensor pointers and the manager.
 */
#include "lm_model/common/encoder_pack.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

int32_t EncoderPack::Load(const utils::ModelInfo& info, const TorvLogTag& tag,
                          const std::string& group, const std::string& name_part) {
  manager_ = std::make_shared<utils::ModelManager>();
  if (manager_->Init(info) != 0) {
    TORV_LOG_ERROR_AS(tag, "{} model manager init failed", group);
    return -1;
  }
  model_name_.clear();
  // When several model names contain name_part, the last one listed is kept.
  for (const std::string& name : manager_->ModelNames()) {
    if (name.find(name_part) != std::string::npos) model_name_ = name;
  }
  if (model_name_.empty()) {
    TORV_LOG_ERROR_AS(tag, "get {} model name failed", group);
    return -1;
  }
  if (manager_->GetInputTensors(model_name_, &inputs_) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {} input tensors failed", group);
    return -1;
  }
  if (manager_->GetOutputTensors(model_name_, &outputs_) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {} output tensors failed", group);
    return -1;
  }
  inference_ = std::make_unique<BlockingInference>(*manager_, tag);
  return 0;
}

int32_t EncoderPack::Run(const utils::InferParam& param,
                         utils::ModelManager::TaskDoneCallback on_done) {
  return inference_->Run(model_name_, param, {}, std::move(on_done));
}

void EncoderPack::Complete(void* task, int32_t status, const std::string& model_name) {
  inference_->Complete(task, status, model_name, {});
}

void EncoderPack::Release() {
  // Waiting first means no task completion can reach the runner after it is destroyed.
  if (manager_) manager_->WaitForTasksInFlight();
  inference_.reset();
  inputs_ = nullptr;
  outputs_ = nullptr;
  manager_.reset();
}

}  // namespace torv::lm_model
