// Random weights that are the same on every machine: each row of each tensor comes from a
// generator seeded by (seed, tensor name, row), so any row can be produced alone and in any
// order, and a pack depends only on its options.
#pragma once

#include <cstdint>
#include <string>

namespace torv::pack {

// Rows [row0, row0 + count) of `cols` values of the tensor `name` into out, each uniform in
// [center - spread, center + spread].
void RandomRows(uint64_t seed, const std::string& name, int64_t row0, int64_t count, int64_t cols,
                float center, float spread, float* out);

}  // namespace torv::pack
