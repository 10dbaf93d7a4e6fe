// Records exchanged between the engine facade and the models: initialisation parameters, the
// shape record of a decoder pack, and one request as a model sees it.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "torv.h"
#include "torv_components/image_params.h"
#include "utils/infer_param.h"

struct zrDNNTensor;

namespace torv::lm_model {

enum LmModelType : int32_t {
  kLmModelInternVl = 0,
  kLmModelDeepSeek = 1,
  kLmModelQwen = 2,
  kLmModelInternlm = 4,
  kLmModelOmni = 5,
};

// Shape record of a decoder pack; each model's ParseMetadata fills it.
struct Metadata {
  uint64_t vocab_size_ = 0;  // logits per row
  uint64_t chunk_size_ = 1;  // tokens of one prefill run
  uint64_t cache_len_ = 1;   // positions of the attention window
  uint64_t head_dim_ = 128;
  uint64_t head_num_ = 16;  // heads of one KV-cache tensor
  uint64_t num_layer_ = 32;
  uint64_t logits_offset_ = 0;  // elements from one logits row to the next
};

// Configuration of the vision-language model, read from its JSON file.
struct MultiModelConfig {
  std::string workdir;
  std::string vit_model_file;
  std::string llm_model_file;
  std::string llm_model_type;
  std::string vlm_model_type;
  std::string vocabulary_path;
  int32_t text_encoder_max_token_size = 0;
  std::string img_start_token;
  std::string img_end_token;
  std::string img_context_token;
  std::string embed_weight_file_path;
  int32_t vocab_size = 0;
  int32_t embed_dim = 0;
  torv_components::InterVitParams vit_params;
  bool pre_cache_enable = false;
  std::string pre_cache_file_path;
  std::vector<int32_t> vit_acx_core;
  std::vector<int32_t> prefill_acx_core;
  std::vector<int32_t> decode_acx_core;
};

// Initialisation record of the text models.
struct LmParams {
  std::string zrm_path_;
  std::string tokenizer_path_;
  bool lm_flag_ = false;  // the pack has the three-tensor cache layout
  MultiModelConfig multi_model_config_;
};

// Initialisation record of the omni model.
struct OmniParams {
  std::string vit_zrm_path_;
  std::string audio_zrm_path_;
  std::string text_zrm_path_;
  std::string embed_tokens_path_;
  std::string resource_dir_;
  std::string extra_path_;
  bool online_mode_ = false;
};

enum LlmInputType : int32_t {
  kLlmInputPrompt = 1,       // prompt_ holds the text to tokenize
  kLlmInputEmbeddings = 2,   // embed_tensor_ holds ready input embeddings
  kLlmInputChatRequest = 4,  // the model applies its chat template to torv_input_'s request
};

struct LlmInput {
  int32_t type_ = kLlmInputPrompt;
  std::string prompt_;
  const zrDNNTensor* embed_tensor_ = nullptr;
  std::shared_ptr<torv_input_s> torv_input_;
  torv_ppl_params_s ppl_params_{false, 0, 256, 100, "", ""};
};

struct VlmInput {
  int32_t type_ = 0;  // 0 image, the only kind served
  cv::Mat image_;     // RGB
  std::string aux_text_;
  std::string prompt_;
};

enum LmInputType : int32_t {
  kLmInputText = 0,
  kLmInputVision = 1,
  kLmInputOmni = 2,
};

struct LmInput {
  int32_t type_ = kLmInputText;
  LlmInput llm_input_;
  VlmInput vlm_input_;
  std::string conversation_path_;
  utils::InferParam infer_param_;
  // Asked between prefill chunks; true ends the prefill early (torv_abort). Empty: never.
  std::function<bool()> should_stop_;
};

// What GetLogitsPtr answers: three machine words, all zero from the base class.
struct LogitsView {
  const void* data = nullptr;
  uint64_t count = 0;
  uint64_t data_type = 0;
};

}  // namespace torv::lm_model
