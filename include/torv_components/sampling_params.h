// Parameters of the token sampler, kept by every model and filled by the engine at initialisation.
#pragma once

#include <cstdint>
#include <memory>

namespace torv::torv_components {

// Repetition-penalty state; defined by the sampler. Null in SamplingParams means no penalty step.
struct llama_sampler_penalties;

struct SamplingParams {
  int32_t top_k = 1;         // best candidates kept; 0 or less keeps all, sorted
  float tail_free_z = 1.1f;  // above 1 skips the step
  float typical_p = 1.1f;    // 1 or more skips the step
  float top_p = 1.1f;        // 1 or more skips the step
  float min_p = -0.1f;       // 0 or less skips the step
  float temperature = 1.0f;
  int32_t min_keep = 1;  // truncating steps run only above this many candidates
  int32_t penalty_last_n = 32;
  float repeat_penalty = 1.0f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  // Shared, not copied, when the record is copied: one model's draws update one state.
  std::shared_ptr<llama_sampler_penalties> penalties;
};

}  // namespace torv::torv_components
