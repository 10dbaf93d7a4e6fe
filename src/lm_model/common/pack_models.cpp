/*
 * Finds a prefill and a decode model in a manager by name substring and fetches both models' input
 * and output tensor lists. The searched parts are the roles' name prefix followed by the prefill
 * or decode key; the group string only prefixes error messages. A failure returns -1 and can leave
 * models partly filled.
 */
#include "lm_model/common/pack_models.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

int32_t FindPackModels(utils::ModelManager& manager, const TorvLogTag& tag, PackModels& models,
                       const PackRoles& roles) {
  // Reset first, so no names or tensors from an earlier call survive.
  models = PackModels{};
  const std::string prefill_part = roles.name_prefix + kPrefillModel;
  const std::string decode_part = roles.name_prefix + kDecodeModel;
  for (const std::string& name : manager.ModelNames()) {
    // Later matching names overwrite earlier ones, and a single name may match both parts.
    if (name.find(prefill_part) != std::string::npos) models.names[kPrefillModel] = name;
    if (name.find(decode_part) != std::string::npos) models.names[kDecodeModel] = name;
  }
  const std::string& group = roles.group;
  if (models.names.count(kPrefillModel) == 0 || models.names.count(kDecodeModel) == 0) {
    TORV_LOG_ERROR_AS(tag, "get {}prefill or decode model name failed", group);
    return -1;
  }
  // These references into the map stay valid because nothing is inserted after this point.
  const std::string& prefill = models.names[kPrefillModel];
  const std::string& decode = models.names[kDecodeModel];
  if (manager.GetInputTensors(prefill, &models.prefill_inputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {}prefill input tensors failed", group);
    return -1;
  }
  if (manager.GetOutputTensors(prefill, &models.prefill_outputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {}prefill output tensors failed", group);
    return -1;
  }
  if (manager.GetInputTensors(decode, &models.decode_inputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {}decode input tensors failed", group);
    return -1;
  }
  if (manager.GetOutputTensors(decode, &models.decode_outputs) != 0) {
    TORV_LOG_ERROR_AS(tag, "get {}decode output tensors failed", group);
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model
