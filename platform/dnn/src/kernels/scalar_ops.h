// Scalar forms of the element-wise kernels: the whole of the portable unit, and the tails that
// the vector units leave over. Header-only so that each unit compiles them with its own flags.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/fp16.h"
#include "kernels/kernels.h"

namespace zr::kernels::scalar {

// For very negative g, std::exp(−g) overflows to infinity, and g / infinity gives −0, the correct
// limit.
inline float Silu(float g) { return g / (1.0f + std::exp(-g)); }

inline constexpr float kSqrtHalf = 0.70710678118654752f;

inline float Gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * kSqrtHalf)); }

// round_half_even(x / scale) + zero_point, saturated to [lo, hi]; NaN gives lo.
inline float Quantize(float x, float scale, int32_t zero_point, float lo, float hi) {
  // nearbyint follows the current rounding mode, ties to even by default. A zero scale gives
  // +infinity, −infinity or NaN, which the saturation below turns into hi, lo or lo.
  const float q = std::nearbyint(x / scale) + static_cast<float>(zero_point);
  // The negated test sends NaN, which fails every comparison, to lo.
  if (!(q > lo)) return lo;
  return q > hi ? hi : q;
}

inline void RmsNorm(const float* x, const float* w, int64_t n, float eps, float* y,
                    float sum_squares) {
  // The caller supplies the sum of squares; the whole row is written from index 0.
  const float inv = 1.0f / std::sqrt(sum_squares / static_cast<float>(n) + eps);
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i];
}

// Values [begin, n) of a LayerNorm whose row has this mean and 1 / sqrt(variance + eps).
inline void LayerNorm(const float* x, const float* w, const float* b, int64_t begin, int64_t n,
                      float mean, float inv, float* y) {
  for (int64_t i = begin; i < n; ++i) y[i] = (x[i] - mean) * inv * w[i] + b[i];
}

inline void Swiglu(const float* gate, const float* up, int64_t begin, int64_t n, float* y) {
  for (int64_t i = begin; i < n; ++i) y[i] = Silu(gate[i]) * up[i];
}

inline void Gelu(const float* x, int64_t begin, int64_t n, float* y) {
  for (int64_t i = begin; i < n; ++i) y[i] = Gelu(x[i]);
}

inline float Max(const float* x, int64_t begin, int64_t n, float m) {
  // Strict greater-than keeps m when x[i] is NaN, so NaNs in the tail are passed over.
  for (int64_t i = begin; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

inline float ExpSum(float* x, int64_t begin, int64_t n, float shift, float sum) {
  for (int64_t i = begin; i < n; ++i) {
    // x is overwritten in place, so the caller's inputs are replaced by their exponentials.
    x[i] = std::exp(x[i] - shift);
    sum += x[i];
  }
  return sum;
}

inline void ScaleAdd(const float* x, float s, const float* add, int64_t begin, int64_t n,
                     float* y) {
  for (int64_t i = begin; i < n; ++i) y[i] = x[i] * s + (add != nullptr ? add[i] : 0.0f);
}

inline void Rope(float* v, const float* cos, const float* sin, int64_t begin, int64_t d) {
  const int64_t h = d / 2;
  for (int64_t i = begin; i < h; ++i) {
    const float a = v[i];
    const float b = v[i + h];
    v[i] = a * cos[i] - b * sin[i];
    // As in the vector form, both outputs use a and b as read before either write.
    v[i + h] = b * cos[i + h] + a * sin[i + h];
  }
}

inline float AsFloat(float x) { return x; }
// These overloads let one ToPanel template read both float rows and half-precision rows.
inline float AsFloat(uint16_t half) { return kernels::HalfToFloat(half); }

// Panel rows [begin, d) of ToPanel and F16ToPanel (kernels.h).
template <typename T>
void ToPanel(const T* rows, int64_t ld, int64_t n, int64_t begin, int64_t d, float* panel) {
  for (int64_t i = begin; i < d; ++i) {
    float* out = panel + i * kPanel;
    // Panel row i is input column i, and element j comes from row j at stride ld.
    for (int64_t j = 0; j < n; ++j) out[j] = AsFloat(rows[j * ld + i]);
    // Columns from n up to kPanel are zero-filled, so every panel row is kPanel wide.
    for (int64_t j = n; j < kPanel; ++j) out[j] = 0.0f;
  }
}

inline void HalfToFloat(const uint16_t* x, float* y, int64_t begin, int64_t n) {
  for (int64_t i = begin; i < n; ++i) y[i] = kernels::HalfToFloat(x[i]);
}

inline void FloatToHalf(const float* x, uint16_t* y, int64_t begin, int64_t n) {
  for (int64_t i = begin; i < n; ++i) y[i] = FloatToHalfSaturated(x[i]);
}

template <typename T>
void IntToFloat(const T* x, float* y, int64_t begin, int64_t n, float scale, int32_t zero_point) {
  for (int64_t i = begin; i < n; ++i) {
    // The subtraction happens in int32, and only the difference is converted to float.
    y[i] = static_cast<float>(static_cast<int32_t>(x[i]) - zero_point) * scale;
  }
}

template <typename T>
void FloatToInt(const float* x, T* y, int64_t begin, int64_t n, float scale, int32_t zero_point) {
  // The limits of 8- and 16-bit types are exact as floats, so the clamp keeps the cast to T in
  // range.
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
  constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
  for (int64_t i = begin; i < n; ++i) {
    y[i] = static_cast<T>(Quantize(x[i], scale, zero_point, lo, hi));
  }
}

}  // namespace zr::kernels::scalar
