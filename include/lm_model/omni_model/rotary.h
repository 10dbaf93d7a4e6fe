// The rotary cosines and sines of the omni text decoder's inputs: each row is put together from
// the three position axes' tables in sections, section s taking its columns from the row of axis
// s mod 3 at that axis's position id.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "lm_model/omni_model/positions.h"
#include "lm_model/omni_model/resources.h"

namespace torv::lm_model::omni {

// Column widths of the sections, in order; they add up to the rows' width.
inline constexpr std::array<int64_t, 6> kRotarySections = {16, 24, 24, 16, 24, 24};

// The rows of the `count` positions starting at `first` of positions ([3][1][n]), count x
// table.width values in out. 0, or -1 after one error line when the sections do not cover the
// table's width, the positions hold fewer columns, or a position id lies outside the table (a
// window longer than the table's rows).
int32_t GatherRotaryRows(const RotaryTable& table, const PositionIds& positions, int64_t first,
                         int64_t count, std::vector<float>& out);

}  // namespace torv::lm_model::omni
