// Cuts a padded prompt's position ids, causal mask and embedding rows into the equal chunks the
// prefill model runs one at a time. Each refusal is one error line and -1, with out left empty.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "lm_model/omni_model/masks.h"
#include "lm_model/omni_model/positions.h"

namespace torv::lm_model::omni {

// [3][1][P] into chunk_num pieces of [3][1][P / chunk_num].
int32_t SplitPositionIds(const PositionIds& position_ids, int64_t chunk_num,
                         std::vector<PositionIds>& out);
// The mask's rows into chunk_num masks of rows / chunk_num rows.
int32_t SplitCausalMask(const MaskRows& mask, int64_t chunk_num, std::vector<MaskRows>& out);
// Embedding rows of equal width into chunk_num flat vectors of (rows / chunk_num) x width values.
int32_t SplitInputsEmbeds(const std::vector<std::vector<float>>& embeds, int64_t chunk_num,
                          std::vector<std::vector<float>>& out);

}  // namespace torv::lm_model::omni
