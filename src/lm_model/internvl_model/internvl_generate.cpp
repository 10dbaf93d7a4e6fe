// InternVlModel: prefill and decode, each step's embeddings built by the multimodal embedding and
// run by the inner model on the step's configured cores.
#include <chrono>

#include "lm_model/internvl_model.h"
#include "lm_model/internvl_model/backend_selection.h"
#include "lm_model/internvl_model/embeddings_tensor.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "InternVlModel";

// Microseconds on the steady clock, used to time the vision step.
int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Any stage with more than one core counts, and DoPrefill then refuses requests with more than one
// batch.
bool MultiCore(const MultiModelConfig& config) {
  return config.vit_acx_core.size() > 1 || config.prefill_acx_core.size() > 1 ||
         config.decode_acx_core.size() > 1;
}

// The step's tensor goes back to the runtime; a failed release fails the step.
int32_t ReleaseEmbeddings(EmbeddingsTensor& embeddings) {
  if (embeddings.Release() != 0) {
    TORV_LOG_ERROR(kTag, "free embeds_tensors failed");
    return -1;
  }
  return 0;
}

}  // namespace

// A copy of the request that feeds the embeddings tensor instead of text and runs on the given
// cores. The tensor is held by pointer, so it must outlive the inner model's step. Returns false
// when SelectBackends refuses the cores.
bool InternVlModel::EmbeddingsInput(const LmInput& input, const zrDNNTensor& embeddings,
                                    const std::vector<int32_t>& cores, LmInput& out) const {
  out = input;
  out.type_ = kLmInputText;
  out.llm_input_.type_ = kLlmInputEmbeddings;
  out.llm_input_.embed_tensor_ = &embeddings;
  return SelectBackends(cores, out.infer_param_);
}

int InternVlModel::DoPrefill(const LmInput& input, std::string& text) {
  // Only a vision request whose vlm_input_ type is 0 is accepted.
  if (input.type_ != kLmInputVision || input.vlm_input_.type_ != 0) {
    TORV_LOG_ERROR(kTag, "Only image is supported now");
    return -1;
  }
  const std::shared_ptr<torv_input_s>& request = input.llm_input_.torv_input_;
  if (request != nullptr && request->request_num > 1 && MultiCore(config_)) {
    TORV_LOG_ERROR(kTag, "multi core not support multi batch now");
    return -1;
  }
  if (!llm_model_ || !multi_embedding_) {
    TORV_LOG_ERROR(kTag, "llm_model or multi_embedding is nullptr");
    return -1;
  }
  // The element type comes from the language model's prefill input, and the destructor frees the
  // memory on every early return below.
  EmbeddingsTensor embeddings(llm_model_->GetPrefillInputTensorType());
  LmInput vision = input;
  // Only the copy runs on the vision cores; input keeps its own parameters for the language step.
  if (!SelectBackends(config_.vit_acx_core, vision.infer_param_)) return -1;

  const int64_t t0 = MonotonicMicroseconds();
  if (multi_embedding_->Process(vision.vlm_input_, embeddings.tensor(), vision.infer_param_) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to vit embedding");
    return -1;
  }
  const int64_t t1 = MonotonicMicroseconds();
  // The time is recorded only when the clock advanced, otherwise the previous value is kept.
  if (t0 < t1) {
    vit_time_ms_ = static_cast<double>(t1 - t0) / 1000.0;
    TORV_LOG_DEBUG(kTag, "VIT embedding time: {} ms", vit_time_ms_);
  }

  LmInput language;
  if (!EmbeddingsInput(input, embeddings.tensor(), config_.prefill_acx_core, language)) return -1;
  if (llm_model_->DoPrefill(language, text) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to llm prefill");
    return -1;
  }
  // The tensor is freed after the inner prefill is done with it; a failed free fails the step even
  // though text is already filled.
  return ReleaseEmbeddings(embeddings);
}

int InternVlModel::DoDecode(const LmInput& input, std::string& text) {
  if (!llm_model_ || !multi_embedding_) {
    TORV_LOG_ERROR(kTag, "llm_model or multi_embedding is nullptr");
    return -1;
  }
  // The token itself, not its text: a piece the stream held back, or one that tokenizes to other
  // ids, would feed the next step something other than what was sampled.
  const int32_t token = llm_model_->GetLastToken();
  // E.g. with vocab_size 1000, only tokens 0 to 999 have rows.
  if (token < 0 || token >= config_.vocab_size) {
    TORV_LOG_ERROR(kTag, "the last sampled token {} has no row in the embedding table of {}", token,
                   config_.vocab_size);
    return -1;
  }
  EmbeddingsTensor embeddings(llm_model_->GetDecodeInputTensorType());
  // A single-token list gets one text row, not a vision pass.
  if (multi_embedding_->Process(std::vector<int32_t>{token}, embeddings.tensor()) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to vit embedding");
    return -1;
  }
  LmInput language;
  if (!EmbeddingsInput(input, embeddings.tensor(), config_.decode_acx_core, language)) return -1;
  if (llm_model_->DoDecode(language, text) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to llm decode");
    return -1;
  }
  return ReleaseEmbeddings(embeddings);
}

}  // namespace torv::lm_model
