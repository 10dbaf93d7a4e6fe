// The sampling parameters a model holds after torv_init with the public defaults, for tests and
// benchmarks that sample the way an application does out of the box.
#pragma once

#include "torv.h"
#include "torv_components/sampling_params.h"

namespace torv::testing {

inline torv_components::SamplingParams PublicSamplingDefaults() {
  const torv_common_params_s defaults = torv_create_default_param();
  torv_components::SamplingParams params;
  params.top_k = defaults.top_k;
  params.typical_p = defaults.typical_p;
  params.top_p = defaults.top_p;
  params.min_p = defaults.min_p;
  params.temperature = defaults.temperature;
  params.min_keep = defaults.min_keep;
  params.penalty_last_n = defaults.penalty_last_n;
  params.repeat_penalty = defaults.repeat_penalty;
  params.frequency_penalty = defaults.frequency_penalty;
  params.presence_penalty = defaults.presence_penalty;
  return params;
}

}  // namespace torv::testing
