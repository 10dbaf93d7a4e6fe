// A pack of one encoder model as a model holds it: the model manager that loaded it, the model
// found by a part of its name, its tensor lists, and the blocking inference that runs it.
//
// Threads: the thread that drives the model, and the runtime's completion thread through the
// inference (see blocking_inference.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm_model/common/blocking_inference.h"
#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::lm_model {

class EncoderPack {
 public:
  EncoderPack() = default;
  EncoderPack(const EncoderPack&) = delete;
  EncoderPack& operator=(const EncoderPack&) = delete;
  ~EncoderPack() { Release(); }

  // Loads the pack info names and takes the last of its models whose name contains name_part.
  // group names the encoder in the error lines ("<group> model manager init failed", "get
  // <group> model name failed", "get <group> input tensors failed", ...). 0, or -1 after one of
  // those lines under tag.
  int32_t Load(const utils::ModelInfo& info, const TorvLogTag& tag, const std::string& group,
               const std::string& name_part);
  // Copies the inputs' values in (written by the caller), runs the model and waits; on_done must
  // end in Complete. 0, or -1 / the task's status after one error line.
  int32_t Run(const utils::InferParam& param, utils::ModelManager::TaskDoneCallback on_done);
  // The completion: every output comes back to the CPU.
  void Complete(void* task, int32_t status, const std::string& model_name);
  // Waits for the run in flight, then releases the pack. The model calls it before the members
  // that its completion callback uses go.
  void Release();

  const std::string& model_name() const { return model_name_; }
  std::vector<zrDNNTensor>& inputs() { return *inputs_; }
  std::vector<zrDNNTensor>& outputs() { return *outputs_; }
  const std::vector<zrDNNTensor>& inputs() const { return *inputs_; }
  const std::vector<zrDNNTensor>& outputs() const { return *outputs_; }

 private:
  std::shared_ptr<utils::ModelManager> manager_;
  std::string model_name_;
  std::vector<zrDNNTensor>* inputs_ = nullptr;
  std::vector<zrDNNTensor>* outputs_ = nullptr;
  std::unique_ptr<BlockingInference> inference_;
};

}  // namespace torv::lm_model
