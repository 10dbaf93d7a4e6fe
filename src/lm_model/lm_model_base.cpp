/*
 * Gives every virtual member of the base model a default that does no work, so a derived model
 * overrides only what it supports. Most defaults that return an int give 0, so an unsupported call
 * reads as a success to its caller; GetLastToken alone gives -1.
 */
#include "lm_model/lm_model_base.h"

namespace torv::lm_model {

// The penalty state goes with sampling_params_.
LmModelBase::~LmModelBase() = default;

int LmModelBase::Init(const LmParams&) { return 0; }
int LmModelBase::Init(const OmniParams&) { return 0; }
int LmModelBase::Init(const std::string&) { return 0; }
int LmModelBase::Reset() { return 0; }
int LmModelBase::GetPrefillInputTensorType() const { return 0; }
int LmModelBase::GetDecodeInputTensorType() const { return 0; }
int LmModelBase::DoPrefill(const LmInput&, std::string&) { return 0; }
int LmModelBase::DoPrefillPpl(const LmInput&) { return 0; }
int LmModelBase::DoOmniProcess(const LmInput&) { return 0; }
int LmModelBase::LoadVideoOnline(const uint8_t*, const uint8_t*, int, int) { return 0; }
int LmModelBase::LoadAudioOnline(const float*, int) { return 0; }
int LmModelBase::LoadTextOnline(const char*, const char*) { return 0; }
void LmModelBase::GetMetaData(Metadata&) {}
int LmModelBase::DoPrefillPplImpl(const zrDNNTensor&, std::vector<std::vector<double>>&,
                                  const utils::InferParam&) {
  return 0;
}
void LmModelBase::DoPrefillLogits(const std::vector<int>&, int) {}
int LmModelBase::DoDecode(const LmInput&, std::string&) { return 0; }
// With no check of its own, a model always reports the end of the sentence.
bool LmModelBase::ReachedEndOfSentence(torv_model_performance_s&) { return true; }
// An empty view: the base holds no logits for any row.
LogitsView LmModelBase::GetLogitsPtr(size_t) const { return {}; }
int LmModelBase::ParseMetadata() { return 0; }
void LmModelBase::InferTaskDoneCb(void*, int, const std::string&) {}
void LmModelBase::FillPerformance(torv_model_performance_s&) {}
int32_t LmModelBase::GetLastToken() const { return -1; }
int64_t LmModelBase::GetPrefillInputWidth() const { return 0; }

}  // namespace torv::lm_model
