/*
 * Builds the prefill input for the KV-cache tool. OfIds passes token ids through only when the
 * pack's prefill takes one value per token. OfEmbeddings loads the bundle's embedding table and
 * fills a tensor with the rows of the ids. prompt() then yields that tensor when one was made, and
 * the ids otherwise.
 */
#include "prefix_prompt.h"

#include <cstdio>

namespace torv_tools {

std::unique_ptr<PrefixPrompt> PrefixPrompt::OfIds(const torv::lm_model::QwenModel& model,
                                                  std::vector<int32_t> ids) {
  // Any width other than 1 means the prefill expects an embedding vector per token.
  if (model.GetPrefillInputWidth() != 1) {
    std::fprintf(stderr,
                 "torv-kvcache: the pack takes embeddings of %lld values per token, not token "
                 "ids: for an InternVL bundle give its configuration with --internvl\n",
                 static_cast<long long>(model.GetPrefillInputWidth()));
    return nullptr;
  }
  return std::unique_ptr<PrefixPrompt>(new PrefixPrompt(std::move(ids)));
}

std::unique_ptr<PrefixPrompt> PrefixPrompt::OfEmbeddings(
    const torv::lm_model::QwenModel& model, const torv::lm_model::MultiModelConfig& config,
    std::vector<int32_t> ids) {
  std::unique_ptr<PrefixPrompt> prefix(new PrefixPrompt(std::move(ids)));
  // The embedding and its rows are owned by the PrefixPrompt, so the tensor pointer that prompt()
  // returns stays valid while the object lives.
  prefix->embedding_ = std::make_unique<torv::torv_components::MultiModalEmbedding>();
  if (prefix->embedding_->Init(config) != 0) {
    std::fprintf(stderr, "torv-kvcache: the bundle could not be loaded (see the lines above)\n");
    return nullptr;
  }
  prefix->rows_ =
      std::make_unique<torv::lm_model::EmbeddingsTensor>(model.GetPrefillInputTensorType());
  if (prefix->embedding_->Process(prefix->ids_, prefix->rows_->tensor()) != 0) {
    std::fprintf(stderr, "torv-kvcache: the prefix cannot be embedded (see the lines above)\n");
    return nullptr;
  }
  return prefix;
}

torv::lm_model::QwenModel::PrefillPrompt PrefixPrompt::prompt() const {
  if (rows_ != nullptr) return &rows_->tensor();
  return ids_;
}

}  // namespace torv_tools
