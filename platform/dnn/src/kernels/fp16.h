// IEEE 754 half precision, bit-exact on every target: the portable kernels, the executors'
// scalar paths and the pack builder convert with these, so they agree with the vector units
// (F16C, NEON) bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

namespace zr::kernels {

inline constexpr float kHalfMax = 65504.0f;

inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading one is the implicit bit.
    int32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// Round to nearest even; beyond the half range the result is infinity, NaN stays NaN (quiet).
inline uint16_t FloatToHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {
    return magnitude > 0x7f800000u
               ? static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x1ffu))
               : static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (magnitude < 0x38800000u) {
    // Subnormal or zero: magnitude * 2^24 rounded to an integer, ties to even.
    if (magnitude < 0x33000000u) return sign;  // below half of the smallest subnormal
    const uint32_t shift = 126 - (magnitude >> 23);
    const uint32_t m = (magnitude & 0x7fffffu) | 0x800000u;
    const uint32_t q = m >> shift;
    const uint32_t rest = m & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    const uint32_t rounded = q + (rest > half || (rest == half && (q & 1u)) ? 1u : 0u);
    return static_cast<uint16_t>(sign | rounded);
  }
  const uint32_t rebased = magnitude - 0x38000000u;  // exponent 127 -> 15
  const uint32_t q = rebased >> 13;
  const uint32_t rest = rebased & 0x1fffu;
  const uint32_t rounded = q + (rest > 0x1000u || (rest == 0x1000u && (q & 1u)) ? 1u : 0u);
  return static_cast<uint16_t>(sign | rounded);
}

// Half with saturation: values beyond the half range become +-65504, NaN becomes -65504, as the
// executors quantise every output (the lowest value takes what has no order).
inline uint16_t FloatToHalfSaturated(float f) {
  if (!(f > -kHalfMax)) return 0xfbffu;
  if (f > kHalfMax) return 0x7bffu;
  return FloatToHalf(f);
}

}  // namespace zr::kernels
