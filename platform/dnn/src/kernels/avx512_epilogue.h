// Pieces of the AVX-512 units (avx512.cpp, avx512_vnni.cpp): masks of partial panels, the
// epilogue of a register tile and the prefetch of streamed weights. Included only by units compiled
// for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/matmul_driver.h"

namespace zr::kernels {

inline constexpr int64_t kLanes = 16;

// How far ahead of its loads a single-row product asks for the weights it streams. The hardware
// prefetchers start afresh at every 4 KB page and at every range of panels a thread is handed,
// and each of the ~170 products of a decode step is split into such ranges: a request this far
// ahead keeps the memory busy across those gaps (measured on a decode step: 1 KB gains less, 3 KB
// no more, 4 KB and beyond lose as the lines wait too long in the cache).
inline constexpr int64_t kPrefetchBytes = 2048;

// Asks for the cache line kPrefetchBytes after p; a hint, which never faults.
inline void PrefetchAhead(const void* p) {
  _mm_prefetch(static_cast<const char*>(p) + kPrefetchBytes, _MM_HINT_T0);
}

inline __mmask16 ColumnMask(int64_t cols) {
  return cols >= kLanes ? static_cast<__mmask16>(0xffff)
                        : static_cast<__mmask16>((1u << (cols > 0 ? cols : 0)) - 1u);
}

// y[0..cols) = (load ? y : 0) + sum * scale + bias, for one half of a panel.
inline void Finish(__m512 sum, float* y, const Epilogue& e, int64_t half) {
  const int64_t offset = half * kLanes;
  const __mmask16 mask = ColumnMask(e.cols - offset);
  if (mask == 0) return;
  if (e.scale != nullptr) sum = _mm512_mul_ps(sum, _mm512_maskz_loadu_ps(mask, e.scale + offset));
  if (e.bias != nullptr) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, e.bias + offset));
  if (e.load) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, y + offset));
  _mm512_mask_storeu_ps(y + offset, mask, sum);
}

}  // namespace zr::kernels
