// The sampler parameters a model holds after initialisation, from the public parameter record.
#pragma once

#include "torv.h"
#include "torv_components/sampling_params.h"

namespace torv::torv_impl {

// The ten public sampling fields, the tail-free parameter the engine forces, no penalty state.
torv_components::SamplingParams SamplingParamsFrom(const torv_common_params_s& params);

}  // namespace torv::torv_impl
