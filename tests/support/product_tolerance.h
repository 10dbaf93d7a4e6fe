// How far outputs computed through float16 weights may lie from a float64 reference because of the
// products alone, on the kernel unit the test process runs: the AMX unit multiplies them as sums
// of bfloat16 parts, inputs rounded to about 17 bits (1e-5 to 5.5e-5 relative seen through a few
// layers), the other units in float32.
#pragma once

#include <algorithm>
#include <string>

#include "kernels/kernels.h"

namespace torv::testing {

inline constexpr double kTileHalfProducts = 2e-4;

// `arithmetic` (absolute and relative), or the tile unit's bound when a pack built with
// `pack_options` holds float16 weights and the tile unit runs.
inline double ProductTolerance(const std::string& pack_options, double arithmetic) {
  const bool half_weights = pack_options.find("--weights float16") != std::string::npos;
  const bool tiles = zr::kernels::Active().isa == zr::kernels::Isa::kAmx;
  return half_weights && tiles ? std::max(arithmetic, kTileHalfProducts) : arithmetic;
}

}  // namespace torv::testing
