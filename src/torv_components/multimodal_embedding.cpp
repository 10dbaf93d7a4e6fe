// MultiModalEmbedding: initialisation, the prompt, and the text rows of every step.
#include <cstring>

#include "torv_components/lm_mem_manager.h"
#include "torv_components/multimodal_embedding.h"
#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "embed";

// InternVL's vision encoder cuts a tile into patches of 14 pixels; the pixel shuffle then keeps a
// quarter of the patch count.
constexpr int32_t kPatchSize = 14;

// The chat templates of the two InternVL generations, by template index. InternVL2 puts no line
// end after an end marker; InternVL2.5 puts one after each.
constexpr const char* kPromptHeads[] = {
    "<|im_start|>system\n你是由上海人工智能实验室联合商汤科技开发的书生多模态大模型，英文名叫"
    "InternVL, 是一个有用无害的人工智能助手。<|im_end|><|im_start|>user\n",
    "<|im_start|>system\n你是书生·万象，英文名是InternVL，是由上海人工智能实验室、清华大学及多家"
    "合作单位联合开发的多模态大语言模型。<|im_end|>\n<|im_start|>user\n",
};
constexpr const char* kPromptTails[] = {
    "<|im_end|><|im_start|>assistant\n",
    "<|im_end|>\n<|im_start|>assistant\n",
};

}  // namespace

int32_t ImageTokenCount(int32_t image_size) {
  // Integer division twice: image_size 448 gives a grid of 32, then 1024 patches and 256 tokens. A
  // size not divisible by 14 loses the remainder.
  const int64_t grid = image_size / kPatchSize;
  return static_cast<int32_t>(grid * grid / 4);
}

// The mapped value is the template index into kPromptHeads and kPromptTails.
MultiModalEmbedding::MultiModalEmbedding()
    : vlm_model_types_{{"internvl2", 0}, {"internvl2_5", 1}} {}

MultiModalEmbedding::~MultiModalEmbedding() {
  // The completion of a vision run calls back into this object.
  if (model_manager_) model_manager_->WaitForTasksInFlight();
  // inference_ is built over *model_manager_, so it is released before the manager it refers to.
  inference_.reset();
  tokenizer_.reset();
  model_manager_.reset();
}

int32_t MultiModalEmbedding::Init(const lm_model::MultiModelConfig& config) {
  // Function-local static: it is created on the first Init and shared by every instance
  // afterwards.
  static const TorvLogTag log_tag(kTag);
  config_ = config;
  // The old inference object refers to the manager that is about to be replaced, so it is released
  // first.
  inference_.reset();
  model_manager_ = std::make_unique<utils::ModelManager>();
  utils::ModelInfo info;
  info.name = config_.workdir + config_.vit_model_file;
  info.path = info.name;
  const int32_t rc = model_manager_->Init(info);
  if (rc != 0) {
    TORV_LOG_ERROR("ret_check", "{}, error code: {}",
                   "Init visual feature extraction model failed !", rc);
    // Every failure returns 1. Members set before the failing step keep their new values,
    // including config_ and the new model manager.
    return 1;
  }
  vit_model_path_ = info.path;
  if (model_manager_->ModelNames().empty()) {
    TORV_LOG_ERROR(kTag, "No model names found !");
    return 1;
  }
  // Only the first model name of the pack is used, stored under the key that every later lookup
  // uses.
  model_names_["internvit"] = model_manager_->ModelNames().front();
  inference_ = std::make_unique<lm_model::BlockingInference>(*model_manager_, log_tag);

  tokenizer_ = torv_components::Tokenizer::Create(config_.workdir + config_.vocabulary_path);
  if (!tokenizer_) {
    TORV_LOG_ERROR(kTag, "Tokenizer create failed !");
    return 1;
  }
  std::vector<int32_t> context_ids;
  tokenizer_->Encode(config_.img_context_token, context_ids);
  // The image context marker must encode to exactly one id, because the merge finds image rows by
  // comparing each token with that id. The ids are logged only when there are several.
  if (context_ids.size() != 1) {
    if (context_ids.size() > 1) {
      for (const int32_t id : context_ids) TORV_LOG_ERROR(kTag, "img_ctxt_token: {}.", id);
    }
    TORV_LOG_ERROR(kTag, "img_ctxt_token size: {}.", context_ids.size());
    TORV_LOG_ERROR(kTag, "Image context tokenizer encode failed !");
    return 1;
  }
  const auto type = vlm_model_types_.find(config_.vlm_model_type);
  if (type == vlm_model_types_.end()) {
    TORV_LOG_ERROR(kTag, "vlm_model_type config error!!! list[\"internvl2\",\"internvl2_5\"]");
    return 1;
  }
  // template_index_ is assigned only from the map, so after a successful Init it is 0 or 1 and
  // indexes within both prompt arrays.
  template_index_ = type->second;
  img_context_token_id_ = context_ids.front();
  TORV_LOG_DEBUG(kTag, "Image context token id: {}.", img_context_token_id_);
  if (CheckVisionTensors() != 0) return 1;

  // The table is acquired under the vision model path. Its rows are later read under its shared
  // lock in EmbedIds.
  const int32_t table =
      AcquireSharedCpuEmbedding(vit_model_path_, config_.vocab_size, config_.embed_dim,
                                config_.workdir + config_.embed_weight_file_path, cpu_embedding_);
  if (table != 0) {
    TORV_LOG_ERROR("ret_check", "{}, error code: {}", "Init cpu embedding failed !", table);
    return 1;
  }
  return 0;
}

// A pack that disagrees with the configuration would make the preprocessor write past the vision
// input or the merge copy rows of another width: refused here, before any request.
int32_t MultiModalEmbedding::CheckVisionTensors() const {
  std::vector<zrDNNTensor>* inputs = nullptr;
  std::vector<zrDNNTensor>* outputs = nullptr;
  // at() throws if the key is absent; Init stores it before calling this.
  const std::string& model = model_names_.at("internvit");
  if (model_manager_->GetInputTensors(model, &inputs) != 0 || inputs->empty() ||
      model_manager_->GetOutputTensors(model, &outputs) != 0 || outputs->empty()) {
    TORV_LOG_ERROR(kTag, "the vision model {} has no input or no output tensor", model);
    return 1;
  }
  const int64_t size = config_.vit_params.image_size;
  const int64_t tile = 3 * size * size;
  const int64_t input = ValidElementCount(inputs->front().props);
  // Example: image_size 448 makes a tile of 3 × 448 × 448 = 602112 values, so an input of 4214784
  // values (7 tiles) passes and one of 4000000 fails.
  if (size < 1 || input < tile || input % tile != 0) {
    TORV_LOG_ERROR(kTag,
                   "the vision input of {} elements holds no whole number of tiles of image_size "
                   "{} (3 x {} x {} values each)",
                   input, size, size, size);
    return 1;
  }
  const zrDNNTensorProperties& output = outputs->front().props;
  const int64_t width =
      output.valid_shape_num > 0 ? output.valid_shape[output.valid_shape_num - 1] : 0;
  if (width != config_.embed_dim ||
      ValidElementCount(output) != int64_t{kImageContextTokens} * config_.embed_dim) {
    TORV_LOG_ERROR(kTag,
                   "the vision output has {} values in rows of {}; the merge needs {} rows of "
                   "embed_dim {}",
                   ValidElementCount(output), width, kImageContextTokens, config_.embed_dim);
    return 1;
  }
  return 0;
}

int32_t MultiModalEmbedding::VisionOutputType() const {
  std::vector<zrDNNTensor>* outputs = nullptr;
  const auto model = model_names_.find("internvit");
  if (!model_manager_ || model == model_names_.end() ||
      model_manager_->GetOutputTensors(model->second, &outputs) != 0 || outputs->empty()) {
    // -1 means there is no initialised vision model; otherwise this returns the data type code of
    // the first output.
    return -1;
  }
  return outputs->front().props.data_type;
}

std::string MultiModalEmbedding::BuildPrompt(const std::string& question, bool with_image) const {
  std::string image_block;
  if (with_image) {
    // One context token per image token: 256 copies for image_size 448, wrapped in the start and
    // end markers and followed by a line end.
    const int32_t count = ImageTokenCount(config_.vit_params.image_size);
    image_block.reserve(config_.img_start_token.size() +
                        static_cast<size_t>(count) * config_.img_context_token.size() +
                        config_.img_end_token.size() + 1);
    image_block += config_.img_start_token;
    for (int32_t i = 0; i < count; ++i) image_block += config_.img_context_token;
    image_block += config_.img_end_token;
    image_block += '\n';
  }
  std::string prompt;
  prompt.reserve(2048);
  // template_index_ comes from Init, so BuildPrompt needs a successful Init first.
  prompt += kPromptHeads[template_index_];
  // With a pre-cached prompt prefix the question comes first, so the cached part stays the same.
  if (config_.pre_cache_enable) {
    prompt += question;
    prompt += image_block;
  } else {
    prompt += image_block;
    prompt += question;
  }
  prompt += kPromptTails[template_index_];
  return prompt;
}

int32_t MultiModalEmbedding::GetEncode(const std::string& text, std::vector<int32_t>& ids) {
  ids.clear();
  // Unlike Tokenizer, no length limit is applied; only an empty result fails.
  tokenizer_->Encode(text, ids);
  if (ids.empty()) {
    TORV_LOG_ERROR(kTag, "Tokenize failed! Token size: 0.");
    return 1;
  }
  return 0;
}

int32_t MultiModalEmbedding::Tokenizer(const std::string& text, std::vector<int32_t>& ids) {
  ids.clear();
  tokenizer_->Encode(text, ids);
  // A negative limit admits every length, as the limit is compared unsigned.
  const auto limit =
      static_cast<uint64_t>(static_cast<int64_t>(config_.text_encoder_max_token_size));
  if (ids.empty() || ids.size() > limit) {
    TORV_LOG_ERROR(kTag, "Tokenize failed! Token size: " + std::to_string(ids.size()) + ".");
    return 1;
  }
  return 0;
}

int32_t MultiModalEmbedding::ProcessText(const std::vector<int32_t>& ids,
                                         std::vector<const float*>& rows) {
  if (!cpu_embedding_) {
    TORV_LOG_ERROR(kTag, "no embedding table for {}", vit_model_path_);
    return 1;
  }
  // The row pointers point into the shared table, so they stay valid only while the caller holds
  // its lock, as EmbedIds does.
  return cpu_embedding_->table.Forward(ids, rows) == 0 ? 0 : 1;
}

int32_t MultiModalEmbedding::GenerateTextEmbeds(const std::vector<int32_t>& ids,
                                                const std::vector<const float*>& rows,
                                                zrDNNTensor& embeddings) {
  const int64_t dim = config_.embed_dim;
  // The shape is set even when no rows follow, so an empty id list still reports [0, embed_dim].
  // data_type must already be set by the caller.
  embeddings.props.valid_shape_num = 2;
  embeddings.props.valid_shape[0] = static_cast<uint32_t>(ids.size());
  embeddings.props.valid_shape[1] = static_cast<uint32_t>(dim);
  int element = 0;
  if (GetTensorTypeSize(embeddings.props.data_type, element) != 0) {
    TORV_LOG_ERROR(kTag, "GetTensorTypeSize failed!");
    return 1;
  }
  if (rows.empty()) return 0;
  // Example: 10 ids at embed_dim 896 in 2-byte elements allocate 17920 bytes. rows is expected to
  // hold one pointer per id.
  const uint64_t bytes = static_cast<uint64_t>(ids.size()) * static_cast<uint64_t>(dim) *
                         static_cast<uint64_t>(element);
  if (zrDTXMallocCached(&embeddings.mem, bytes, 0) != 0) {
    TORV_LOG_ERROR(kTag, "text embeds zrDTXMallocCached failed!");
    return 1;
  }
  const int32_t code = embeddings.props.data_type;
  for (size_t d = 0; d < rows.size(); ++d) {
    const int64_t at = static_cast<int64_t>(d) * dim;
    // float32 rows are copied whole. Any other type converts one value at a time through SetValue,
    // where a float becomes half or saturates into an integer type.
    if (code == kFloat32) {
      std::memcpy(static_cast<float*>(embeddings.mem.virt_addr) + at, rows[d],
                  static_cast<size_t>(dim) * sizeof(float));
      continue;
    }
    for (int64_t i = 0; i < dim; ++i) {
      if (SetValue(code, embeddings.mem.virt_addr, at + i, rows[d][i]) != 0) {
        TORV_LOG_ERROR(kTag, "SetValue failed!");
        return 1;
      }
    }
  }
  return 0;
}

int32_t MultiModalEmbedding::EmbedIds(const std::vector<int32_t>& ids, zrDNNTensor& embeddings) {
  if (!cpu_embedding_) {
    TORV_LOG_ERROR(kTag, "ProcessText failed!");
    return 1;
  }
  // Another handle's Init may reload the shared table; the rows are read whole before or after.
  std::shared_lock<std::shared_mutex> lock(cpu_embedding_->rows);
  std::vector<const float*> rows;
  if (ProcessText(ids, rows) != 0) {
    TORV_LOG_ERROR(kTag, "ProcessText failed!");
    return 1;
  }
  return GenerateTextEmbeds(ids, rows, embeddings);
}

int32_t MultiModalEmbedding::Process(const std::string& text, zrDNNTensor& embeddings,
                                     const std::vector<utils::InferBackend>& /*backends*/) {
  std::vector<int32_t> ids;
  // Tokenizer applies the token size limit, which Process(ids) skips.
  if (Tokenizer(text, ids) != 0) {
    TORV_LOG_ERROR(kTag, "Tokenizer failed!");
    return 1;
  }
  return EmbedIds(ids, embeddings);
}

int32_t MultiModalEmbedding::Process(const std::vector<int32_t>& ids, zrDNNTensor& embeddings) {
  // The ids are embedded as given, with no token size limit.
  return EmbedIds(ids, embeddings);
}

}  // namespace torv::torv_components
