// The interface through which the engine facade drives every model family. The base answers
// every operation with success and does nothing, so a model overrides only what it serves.
//
// Threads: one request thread drives a model at a time; InferTaskDoneCb runs on the runtime's
// completion thread.
#pragma once

#include <string>
#include <vector>

#include "lm_model/lm_types.h"
#include "torv_components/sampling_params.h"

namespace torv::lm_model {

class LmModelBase {
 public:
  LmModelBase() = default;
  LmModelBase(const LmModelBase&) = delete;
  LmModelBase& operator=(const LmModelBase&) = delete;
  virtual ~LmModelBase();

  virtual int Init(const LmParams& params);
  virtual int Init(const OmniParams& params);
  virtual int Init(const std::string& config_path);
  virtual int Reset();
  virtual int GetPrefillInputTensorType() const;
  virtual int GetDecodeInputTensorType() const;
  virtual int DoPrefill(const LmInput& input, std::string& text);
  virtual int DoPrefillPpl(const LmInput& input);
  virtual int DoOmniProcess(const LmInput& input);
  virtual int LoadVideoOnline(const uint8_t* y_data, const uint8_t* uv_data, int width, int height);
  virtual int LoadAudioOnline(const float* samples, int count);
  virtual int LoadTextOnline(const char* system_text, const char* user_text);
  virtual void GetMetaData(Metadata& metadata);
  virtual int DoPrefillPplImpl(const zrDNNTensor& input_embeddings,
                               std::vector<std::vector<double>>& logits,
                               const utils::InferParam& infer_param);
  virtual void DoPrefillLogits(const std::vector<int>& token_ids, int count);
  virtual int DoDecode(const LmInput& input, std::string& text);
  virtual bool ReachedEndOfSentence(torv_model_performance_s& performance);
  virtual LogitsView GetLogitsPtr(size_t size) const;
  virtual int ParseMetadata();
  virtual void InferTaskDoneCb(void* task, int status, const std::string& model_name);
  // Fills the performance record of an answer stopped before its end token (torv_abort).
  virtual void FillPerformance(torv_model_performance_s& performance);
  // The token the last prefill or decode step sampled, or -1: what a model that is fed
  // embeddings embeds for the next step.
  virtual int32_t GetLastToken() const;
  // Values per token of the prefill input: the embedding width of a model fed embeddings, 1 for
  // one fed token ids, 0 without a model.
  virtual int64_t GetPrefillInputWidth() const;

  torv_components::SamplingParams sampling_params_;
  Metadata metadata_;
};

}  // namespace torv::lm_model
