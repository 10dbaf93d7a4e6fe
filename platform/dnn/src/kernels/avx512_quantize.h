// The quantisation of rows of activations to 16 bits that the AVX-512 VNNI and AMX units share,
// so that both compute from the same integers and their products agree bit for bit. Included
// only by units compiled for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/avx512_epilogue.h"

namespace zr::kernels {

// Rows of x[0..kn) as 16-bit integers (zero after kn, up to a whole pair) into q (q_stride
// apart), and their scales (scale_stride apart).
inline void QuantizeRows(const float* x, int64_t ldx, int64_t m, int64_t kn, int16_t* q,
                         int64_t q_stride, float* scales, int64_t scale_stride) {
  for (int64_t r = 0; r < m; ++r) {
    const float* row = x + r * ldx;
    __m512 peak = _mm512_setzero_ps();
    for (int64_t i = 0; i < kn; i += kLanes) {
      peak = _mm512_max_ps(peak, _mm512_abs_ps(_mm512_maskz_loadu_ps(ColumnMask(kn - i), row + i)));
    }
    const float largest = _mm512_reduce_max_ps(peak);
    const float scale = largest > 0.0f ? largest / 32767.0f : 1.0f;
    const __m512 inverse = _mm512_set1_ps(1.0f / scale);
    int16_t* out = q + r * q_stride;
    for (int64_t i = 0; i < kn; i += kLanes) {
      const __mmask16 mask = ColumnMask(kn - i);
      const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + i), inverse);
      _mm256_mask_storeu_epi16(out + i, mask, _mm512_cvtsepi32_epi16(_mm512_cvtps_epi32(v)));
    }
    if (kn % 2 != 0) out[kn] = 0;
    scales[r * scale_stride] = scale;
  }
}

}  // namespace zr::kernels
