// The first two steps of the sampler on a typed logits row: build the candidate list and keep the
// top k. It runs once per generated token over a whole vocabulary row, so when k keeps far fewer
// candidates than the row holds it selects them from the raw row (one vectorised pass, then a
// walk over k short blocks) instead of building and partially sorting a list of every logit.
//
// Threads: stateless and reentrant.
#pragma once

#include <cstdint>

#include "torv_components/sampler.h"

namespace torv::torv_components {

// list becomes what building (id i, value logits[i] as float) for every i and then
// DoTopkSample(list, k) gives: the same candidates, values and order, equal values in any order.
// Instantiated for the eight element types of lm_mem_manager.h.
template <typename T>
void BuildTopkCandidates(const T* logits, int64_t count, int32_t k, CandidateList& list);

}  // namespace torv::torv_components
