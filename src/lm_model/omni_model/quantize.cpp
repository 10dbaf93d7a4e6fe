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

// Written so that NaN fails the first test and lands on the lowest value.
// Divided, not multiplied by the inverse: the rounding must be that of value / scale.
inline int16_t Quantize(float value, float scale) {
  float q = std::nearbyint(value / scale);
  if (!(q > kLowest)) {
    q = kLowest;
  } else if (q > kHighest) {
    q = kHighest;
  }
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
