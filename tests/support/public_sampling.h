// The sampling parameters a model holds after torv_init with the public defaults, for tests and
// benchmarks that sample the way an application does out of the box.
#pragma once

#include "torv.h"
#include "torv_impl/sampling_from_params.h"

namespace torv::testing {

inline torv_components::SamplingParams PublicSamplingDefaults() {
  return torv_impl::SamplingParamsFrom(torv_create_default_param());
}

}  // namespace torv::testing
