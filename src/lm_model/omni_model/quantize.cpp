#include "lm_model/omni_model/quantize.h"

#include <cmath>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

constexpr float kLowest = -32768.0f;
constexpr float kHighest = 32767.0f;

bool UsableScale(float scale) {
  if (std::isfinite(scale) && scale > 0.0f) return true;
  TORV_LOG_ERROR(kTag, "an int16 input cannot be quantised with the scale {}", scale);
  return false;
}

// Adding and taking away 1.5 x 2^23 rounds a float below 2^22 in magnitude to an integer in the
// current rounding mode (nearest, ties to even), as nearbyint does, but without a library call,
// so the loop vectorises. Saturating first keeps the value in that range; NaN fails the first
// comparison and lands on the lowest value.
constexpr float kRoundingShift = 12582912.0f;

inline int16_t Quantize(float value, float scale) {
  // Divided, not multiplied by the inverse: the rounding must be that of value / scale.
  float q = value / scale;
  q = q > kLowest ? q : kLowest;
  q = q < kHighest ? q : kHighest;
  q = (q + kRoundingShift) - kRoundingShift;
  return static_cast<int16_t>(q);
}

}  // namespace

int32_t QuantizeS16(float value, float scale, int16_t& out) {
  return QuantizeS16(&value, 1, scale, &out);
}

int32_t QuantizeS16(const float* values, size_t count, float scale, int16_t* out) {
  if (!UsableScale(scale)) return -1;
  for (size_t i = 0; i < count; ++i) out[i] = Quantize(values[i], scale);
  return 0;
}

}  // namespace torv::lm_model::omni
