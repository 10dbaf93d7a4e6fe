// The prefix as the language pack takes it: token ids for a pack of ids, or, for the language pack
// of an InternVL bundle, the rows its CPU embedding table gives those ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm_model/internvl_model/embeddings_tensor.h"
#include "lm_model/qwen_model.h"
#include "torv_components/multimodal_embedding.h"

namespace torv_tools {

class PrefixPrompt {
 public:
  // Token ids, for a pack whose prefill takes them. Null after a line on stderr otherwise.
  static std::unique_ptr<PrefixPrompt> OfIds(const torv::lm_model::QwenModel& model,
                                             std::vector<int32_t> ids);
  // The table rows of the ids, for the bundle's language pack. Null after the lines that say why.
  static std::unique_ptr<PrefixPrompt> OfEmbeddings(const torv::lm_model::QwenModel& model,
                                                    const torv::lm_model::MultiModelConfig& config,
                                                    std::vector<int32_t> ids);

  torv::lm_model::QwenModel::PrefillPrompt prompt() const;
  size_t tokens() const { return ids_.size(); }

 private:
  explicit PrefixPrompt(std::vector<int32_t> ids) : ids_(std::move(ids)) {}

  std::vector<int32_t> ids_;
  std::unique_ptr<torv::torv_components::MultiModalEmbedding> embedding_;
  std::unique_ptr<torv::lm_model::EmbeddingsTensor> rows_;
};

}  // namespace torv_tools
