/*
 * Builds the sampling settings for a model from the public parameters, copying each field across
 * and fixing the tail-free value.
 */
#include "torv_impl/sampling_from_params.h"

namespace torv::torv_impl {
namespace {

constexpr float kTailFreeZ = 1.1f;  // above 1: the tail-free step never runs

}  // namespace

torv_components::SamplingParams SamplingParamsFrom(const torv_common_params_s& params) {
  torv_components::SamplingParams sampling;
  sampling.top_k = params.top_k;
  sampling.typical_p = params.typical_p;
  sampling.top_p = params.top_p;
  sampling.min_p = params.min_p;
  sampling.temperature = params.temperature;
  sampling.min_keep = params.min_keep;
  sampling.penalty_last_n = params.penalty_last_n;
  sampling.repeat_penalty = params.repeat_penalty;
  sampling.frequency_penalty = params.frequency_penalty;
  sampling.presence_penalty = params.presence_penalty;
  sampling.tail_free_z = kTailFreeZ;
  // No penalty state is carried over from the parameters.
  sampling.penalties = nullptr;
  return sampling;
}

}  // namespace torv::torv_impl
