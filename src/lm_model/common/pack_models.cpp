#include "lm_model/common/pack_models.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

int32_t FindPackModels(utils::ModelManager& manager, const TorvLogTag& tag, PackModels& models) {
  models = PackModels{};
  for (const std::string& name : manager.ModelNames()) {
    if (name.find(kPrefillModel) != std::string::npos) models.names[kPrefillModel] = name;
    if (name.find(kDecodeModel) != std::string::npos) models.names[kDecodeModel] = name;
  }
  if (models.names.count(kPrefillModel) == 0 || models.names.count(kDecodeModel) == 0) {
    TORV_LOG_ERROR_AS(tag, "get prefill or decode model name failed");
    return -1;
  }
  const std::string& prefill = models.names[kPrefillModel];
  const std::string& decode = models.names[kDecodeModel];
  if (manager.GetInputTensors(prefill, &models.prefill_inputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get prefill input tensors failed");
    return -1;
  }
  if (manager.GetOutputTensors(prefill, &models.prefill_outputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get prefill output tensors failed");
    return -1;
  }
  if (manager.GetInputTensors(decode, &models.decode_inputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get decode input tensors failed");
    return -1;
  }
  if (manager.GetOutputTensors(decode, &models.decode_outputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get decode output tensors failed");
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model
