// InternVlModel: the two parts, their initialisation and the steps that only forward.
#include "lm_model/internvl_model.h"

#include "lm_model/lm_model_factory.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "InternVlModel";

}  // namespace

// The inner language model comes from the factory and may be null; Init checks for that.
InternVlModel::InternVlModel() : llm_model_(LmModelFactory().CreateLmModel(kLmModelQwen)) {}

InternVlModel::~InternVlModel() = default;

int InternVlModel::Init(const std::string& config_path) {
  if (!llm_model_) {
    TORV_LOG_ERROR(kTag, "llm_model is nullptr");
    return -1;
  }
  if (ParseConfig(config_path) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to parse config");
    return -1;
  }
  // The model and tokenizer paths are the workdir joined with each file name.
  const LmParams params = LanguageParams(config_);
  // The inner model samples every token of the answer.
  llm_model_->sampling_params_ = sampling_params_;
  if (llm_model_->Init(params) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to init InternLM");
    return -1;
  }
  // Created only after the inner model is initialised, because CheckEmbeddingsAgree queries both.
  multi_embedding_ = std::make_shared<torv_components::MultiModalEmbedding>();
  if (multi_embedding_->Init(config_) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to init MultiModalEmbedding");
    return -1;
  }
  // Runs last, once both parts report their tensor types and widths.
  if (CheckEmbeddingsAgree() != 0) return -1;
  TORV_LOG_DEBUG(kTag, "InternVL model ready: {} language model {}", config_.llm_model_type,
                 params.zrm_path_);
  return 0;
}

LmParams InternVlModel::LanguageParams(const MultiModelConfig& config) {
  LmParams params;
  params.zrm_path_ = config.workdir + config.llm_model_file;
  params.tokenizer_path_ = config.workdir + config.vocabulary_path;
  // The whole configuration is also passed on to the inner model.
  params.lm_flag_ = false;
  params.multi_model_config_ = config;
  return params;
}

// The vision rows are copied byte for byte into the language model's input, and the text rows are
// embed_dim wide: a bundle whose parts disagree would feed the language model misread rows.
int32_t InternVlModel::CheckEmbeddingsAgree() const {
  const int64_t width = llm_model_->GetPrefillInputWidth();
  if (width != config_.embed_dim) {
    TORV_LOG_ERROR(kTag,
                   "the language model takes inputs of {} values per token, embed_dim is {}: it "
                   "must be a pack with embeddings input of that width",
                   width, config_.embed_dim);
    return -1;
  }
  const int32_t language = llm_model_->GetPrefillInputTensorType();
  const int32_t vision = multi_embedding_->VisionOutputType();
  // The decode input must match as well, since DoDecode writes embeddings of the decode tensor
  // type into the same step input.
  if (vision != language || llm_model_->GetDecodeInputTensorType() != language) {
    TORV_LOG_ERROR(kTag,
                   "the vision output has element type {}, the language model's prefill and "
                   "decode inputs {} and {}: they must be the same",
                   vision, language, llm_model_->GetDecodeInputTensorType());
    return -1;
  }
  return 0;
}

int InternVlModel::Reset() {
  // With no inner model there is nothing to reset, and success is reported.
  if (!llm_model_) return 0;
  if (llm_model_->Reset() != 0) {
    TORV_LOG_ERROR(kTag, "Reset llm env failed");
    return -1;
  }
  return 0;
}

bool InternVlModel::ReachedEndOfSentence(torv_model_performance_s& performance) {
  // With no inner model the answer counts as finished.
  if (!llm_model_) return true;
  const bool reached = llm_model_->ReachedEndOfSentence(performance);
  // Set after the inner model fills the record, so the vision time measured here is what is
  // reported.
  performance.vit_cost_ms = vit_time_ms_;
  return reached;
}

void InternVlModel::FillPerformance(torv_model_performance_s& performance) {
  if (llm_model_) llm_model_->FillPerformance(performance);
  performance.vit_cost_ms = vit_time_ms_;
}

}  // namespace torv::lm_model
