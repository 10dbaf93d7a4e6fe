// Bit-exact comparison of floats with a reference's, for oracles that must agree to the last bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace torv::testing {

inline uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Empty when ours holds exactly the reference's floats from offset on, else how many differ, the
// first of them and the widest difference in ulp.
inline std::string CompareFloatBits(const float* ours, const std::vector<double>& reference,
                                    size_t offset, size_t count) {
  size_t differing = 0;
  size_t first = 0;
  int64_t widest_ulp = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto expected = static_cast<float>(reference[offset + i]);
    if (FloatBits(ours[i]) == FloatBits(expected)) continue;
    if (differing++ == 0) first = i;
    const int64_t ulp =
        static_cast<int64_t>(FloatBits(ours[i])) - static_cast<int64_t>(FloatBits(expected));
    widest_ulp = std::max(widest_ulp, ulp < 0 ? -ulp : ulp);
  }
  if (differing == 0) return "";
  return std::to_string(differing) + " of " + std::to_string(count) + " floats differ, first at " +
         std::to_string(first) + " (" + std::to_string(ours[first]) + " against " +
         std::to_string(reference[offset + first]) + "), widest by " + std::to_string(widest_ulp) +
         " ulp";
}

}  // namespace torv::testing
