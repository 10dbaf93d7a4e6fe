/*
 * Owns a model manager, the prefill and decode models found in it, and a blocking runner built
 * over it. Load creates them in that order. Release waits for tasks in flight, then drops them in
 * reverse, so the runner goes before the manager it was built on.
 */
#include "lm_model/common/decoder_pack.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

int32_t DecoderPack::Load(const utils::ModelInfo& info, const TorvLogTag& tag,
                          const char* init_failed, const PackRoles& roles) {
  manager_ = std::make_shared<utils::ModelManager>();
  if (manager_->Init(info) != 0) {
    TORV_LOG_ERROR_AS(tag, "{}", init_failed);
    return -1;
  }
  if (FindPackModels(*manager_, tag, models_, roles) != 0) return -1;
  inference_ = std::make_unique<BlockingInference>(*manager_, tag);
  return 0;
}

void DecoderPack::Release() {
  if (manager_) manager_->WaitForTasksInFlight();
  inference_.reset();
  models_ = PackModels{};
  manager_.reset();
}

}  // namespace torv::lm_model
