/*
 * Produces reproducible uniform weights from a per-tensor key (the seed mixed with a hash of the
 * name), a per-row starting state, and one SplitMix step per value.
 */
#include "sources/random_rows.h"

namespace torv::pack {
namespace {

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}

}  // namespace

void RandomRows(uint64_t seed, const std::string& name, int64_t row0, int64_t count, int64_t cols,
                float center, float spread, float* out) {
  const uint64_t tensor = seed ^ Fnv1a(name);
  for (int64_t r = 0; r < count; ++r) {
    // Each row starts from its own state, so row r of one call equals row 0 of a call starting at
    // row0 + r.
    uint64_t state = tensor + static_cast<uint64_t>(row0 + r) * 0xd1b54a32d192ed03ull;
    for (int64_t c = 0; c < cols; ++c) {
      // The top 24 bits fit a float exactly, so unit is a multiple of 2^-24 below 1.
      const float unit = static_cast<float>(SplitMix(state) >> 40) * 0x1.0p-24f;  // [0, 1)
      out[r * cols + c] = center + spread * (2.0f * unit - 1.0f);
    }
  }
}

}  // namespace torv::pack
