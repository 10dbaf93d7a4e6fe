// InternVlModel: perplexity, each window embedded on the CPU and run by the inner model from a
// clean conversation. A window that cannot be embedded or run ends the evaluation with the windows
// scored before it.
#include <iostream>

#include "lm_model/internvl_model.h"
#include "lm_model/internvl_model/embeddings_tensor.h"
#include "lm_model/perplexity/perplexity_run.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "InternVlModel";

class InternVlWindows final : public PerplexityWindows {
 public:
  InternVlWindows(InternVlModel& model, LmModelBase& language,
                  torv_components::MultiModalEmbedding& embedding, const utils::InferParam& param)
      : model_(model), language_(language), embedding_(embedding), param_(param) {}

  int32_t Run(const std::vector<int32_t>& window,
              std::vector<std::vector<double>>& logits) override {
    EmbeddingsTensor embeddings(language_.GetPrefillInputTensorType());
    if (embedding_.Process(window, embeddings.tensor()) != 0) {
      std::cout << "embedding error" << std::endl;
      return -1;
    }
    const int ran = language_.DoPrefillPplImpl(embeddings.tensor(), logits, param_);
    if (embeddings.Release() != 0) {
      TORV_LOG_ERROR(kTag, "zrDTXFree error");
      return -1;
    }
    if (ran == -1) {
      TORV_LOG_ERROR(kTag, "DoPrefillPplImpl error");
      return -1;
    }
    return 0;
  }
  size_t FirstRow(size_t) const override { return 0; }
  void Reset() override { model_.Reset(); }

 private:
  InternVlModel& model_;
  LmModelBase& language_;
  torv_components::MultiModalEmbedding& embedding_;
  const utils::InferParam& param_;
};

}  // namespace

int InternVlModel::DoPrefillPpl(const LmInput& input) {
  if (!llm_model_ || !multi_embedding_) {
    TORV_LOG_ERROR(kTag, "llm_model or multi_embedding is nullptr");
    return -1;
  }
  LmInput copy = input;
  copy.infer_param_.backends.clear();
  for (const int32_t core : config_.prefill_acx_core) {
    copy.infer_param_.backends.push_back(static_cast<utils::InferBackend>(core));
  }
  Metadata metadata;
  llm_model_->GetMetaData(metadata);
  static const TorvLogTag log_tag(kTag);
  PerplexityStyle style;
  style.bar_before_window = false;
  style.failed_window_ends_run = true;
  PerplexityRun run(
      copy.llm_input_.ppl_params_, log_tag, style, static_cast<int64_t>(metadata.cache_len_),
      static_cast<int64_t>(metadata.chunk_size_), static_cast<int64_t>(metadata.vocab_size_));
  if (run.Start() != 0) return -1;
  std::vector<int32_t> ids;
  if (multi_embedding_->GetEncode(run.Text(copy.llm_input_.prompt_), ids) != 0) {
    std::cout << "tokenizer error" << std::endl;
    return -1;
  }
  // The first window starts from a clean conversation like every later one: the score must not
  // depend on the answers given before.
  Reset();
  InternVlWindows windows(*this, *llm_model_, *multi_embedding_, copy.infer_param_);
  return run.Run(ids, windows);
}

}  // namespace torv::lm_model
