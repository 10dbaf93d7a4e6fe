// The InternVL vision-language model: an inner Qwen model run on input embeddings, which a
// MultiModalEmbedding prepares, merging the vision encoder's rows into the text rows of the
// prompt. It reads its own configuration file, routes every step to its two parts with the
// accelerator cores configured for each, and reports the vision encoder's time.
//
// Threads: one request thread drives an instance (prefill, decode, reset, perplexity); inside a
// prefill the vision encoder runs on the embedding's worker thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lm_model/lm_model_base.h"
#include "torv_components/multimodal_embedding.h"
#include "utils/config.h"

namespace torv::lm_model {

class InternVlModel : public LmModelBase {
 public:
  InternVlModel();
  ~InternVlModel() override;

  int Init(const std::string& config_path) override;
  int Reset() override;
  int DoPrefill(const LmInput& input, std::string& text) override;
  int DoPrefillPpl(const LmInput& input) override;
  int DoDecode(const LmInput& input, std::string& text) override;
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override;
  void FillPerformance(torv_model_performance_s& performance) override;

  // Reads the configuration file into config_. 0, or -1 after the lines that say why.
  int32_t ParseConfig(const std::string& config_path);

  // What the inner language model is initialised with: the bundle's language pack and tokenizer.
  static LmParams LanguageParams(const MultiModelConfig& config);

  const MultiModelConfig& config() const { return config_; }
  double vit_time_ms() const { return vit_time_ms_; }

 private:
  // What ParseConfig reads after the six names, checked as it goes. 0 or -1.
  int32_t ParseSettings(const utils::Config& config);
  // The two parts must agree on the embeddings they exchange. 0 or -1.
  int32_t CheckEmbeddingsAgree() const;
  // The copy of input that feeds the inner model the embeddings tensor, on the given cores.
  // False after a line when the request names no core.
  bool EmbeddingsInput(const LmInput& input, const zrDNNTensor& embeddings,
                       const std::vector<int32_t>& cores, LmInput& out) const;

  MultiModelConfig config_;
  std::shared_ptr<torv_components::MultiModalEmbedding> multi_embedding_;
  std::shared_ptr<LmModelBase> llm_model_;
  double vit_time_ms_ = 0.0;
};

}  // namespace torv::lm_model
