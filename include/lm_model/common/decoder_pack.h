// A decoder pack as one model holds it: the model manager that loaded it, its prefill and decode
// models with their tensor lists, and the blocking inference that runs them.
//
// Threads: the thread that drives the model, and the runtime's completion thread through the
// inference (see blocking_inference.h).
#pragma once

#include <cstdint>
#include <memory>

#include "lm_model/common/blocking_inference.h"
#include "lm_model/common/pack_models.h"
#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::lm_model {

class DecoderPack {
 public:
  DecoderPack() = default;
  DecoderPack(const DecoderPack&) = delete;
  DecoderPack& operator=(const DecoderPack&) = delete;
  ~DecoderPack() { Release(); }

  // Loads the pack info names and finds its models. 0, or -1 after init_failed (under tag) or
  // the line that names what is missing.
  int32_t Load(const utils::ModelInfo& info, const TorvLogTag& tag, const char* init_failed,
               const PackRoles& roles = {});
  // Waits for the runs in flight, then releases the pack (and, through the manager, the tensor
  // memory). The model calls it before the members that its completion callback uses go.
  void Release();

  bool loaded() const { return manager_ != nullptr; }
  utils::ModelManager& manager() { return *manager_; }
  PackModels& models() { return models_; }
  const PackModels& models() const { return models_; }
  BlockingInference& inference() { return *inference_; }

 private:
  std::shared_ptr<utils::ModelManager> manager_;
  PackModels models_;
  std::unique_ptr<BlockingInference> inference_;
};

}  // namespace torv::lm_model
