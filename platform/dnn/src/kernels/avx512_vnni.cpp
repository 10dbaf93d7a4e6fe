// AVX-512 VNNI: rows against int8 panels as 16-bit integer dot products (vpdpwssd, two
// multiply-adds per 32-bit lane, twice as many per instruction as float32 FMA, and no
// conversion of each weight to float). Each row's block of kKBlock inputs is quantised to 16 bits
// with its own scale (its largest magnitude maps to 32767, so the error stays below 2^-15 of it);
// weights are widened from 8 to 16 bits, exactly; a block's int32 sums stay below 2^31
// (kKBlock * 32767 * 127). One row (decode) and blocks of rows (prefill) compute the same way.
// Float32 and float16 panels are the AVX-512 unit's.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/avx512_epilogue.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"

namespace zr::kernels {
namespace {

static_assert(kKBlock * 32767LL * 127LL < (1LL << 31), "a block's int32 sums must not overflow");

constexpr int64_t kRowBlock = 12;
// Up to this many rows, a product streams each panel once for all of them.
constexpr int64_t kGemvRows = 4;

// Rows of x[0..kn) as 16-bit integers (zero after kn, up to a whole pair) into q (q_stride
// apart), and their scales (scale_stride apart).
void QuantizeRows(const float* x, int64_t ldx, int64_t m, int64_t kn, int16_t* q, int64_t q_stride,
                  float* scales, int64_t scale_stride) {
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

// Panel rows k and k + 1 (zero past kn) as 16-bit pairs: two registers of 16 lanes of
// (row k, row k + 1), columns 0 to 15 and 16 to 31.
inline void PairRow(const Panels& b, int64_t p, int64_t k, int64_t kn, __m512i* lo, __m512i* hi) {
  alignas(64) static constexpr int16_t kLow[32] = {0,  32, 1,  33, 2,  34, 3,  35, 4,  36, 5,
                                                   37, 6,  38, 7,  39, 8,  40, 9,  41, 10, 42,
                                                   11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  const __m512i low = _mm512_load_si512(kLow);
  const __m512i first = _mm512_cvtepi8_epi16(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PanelAt<int8_t>(b, p, k))));
  const __m512i second = k + 1 < kn
                             ? _mm512_cvtepi8_epi16(_mm256_loadu_si256(
                                   reinterpret_cast<const __m256i*>(PanelAt<int8_t>(b, p, k + 1))))
                             : _mm512_setzero_si512();
  *lo = _mm512_permutex2var_epi16(first, low, second);
  *hi = _mm512_permutex2var_epi16(first, _mm512_add_epi16(low, _mm512_set1_epi16(16)), second);
}

// Rows k0..k0+kn of an int8 panel as 16-bit pairs, 64 values per pair of rows.
void PairRows(const Panels& b, int64_t p, int64_t k0, int64_t kn, int16_t* out) {
  for (int64_t k = 0; k < kn; k += 2) {
    __m512i lo, hi;
    PairRow(b, p, k0 + k, k0 + kn, &lo, &hi);
    _mm512_store_si512(out + k * kPanel, lo);
    _mm512_store_si512(out + k * kPanel + 32, hi);
  }
}

int32_t PairAt(const int16_t* q) {
  int32_t pair;
  std::memcpy(&pair, q, sizeof(pair));
  return pair;
}

// M (1 to 4) quantised rows against panel p over the whole of k, with U independent streams of
// pairs per row so that one row does not wait on one chain of additions.
template <int64_t M>
void GemvRows(const MatMulArgs& a, const int16_t* q, int64_t q_stride, const float* scales,
              int64_t blocks, int64_t p) {
  constexpr int64_t U = M == 1 ? 4 : (M == 2 ? 2 : 1);
  __m512 sum[M][2];
  for (int64_t r = 0; r < M; ++r) sum[r][0] = sum[r][1] = _mm512_setzero_ps();
  for (int64_t k0 = 0; k0 < a.k; k0 += kKBlock) {
    const int64_t kn = std::min(kKBlock, a.k - k0);
    __m512i acc[U][M][2];
    for (int64_t u = 0; u < U; ++u) {
      for (int64_t r = 0; r < M; ++r) acc[u][r][0] = acc[u][r][1] = _mm512_setzero_si512();
    }
    for (int64_t k = 0; k < kn; k += 2 * U) {
#pragma GCC unroll 4
      for (int64_t u = 0; u < U; ++u) {
        if (k + 2 * u >= kn) break;
        __m512i lo, hi;
        PairRow(a.b, p, k0 + k + 2 * u, k0 + kn, &lo, &hi);
        for (int64_t r = 0; r < M; ++r) {
          const __m512i xv = _mm512_set1_epi32(PairAt(q + r * q_stride + k0 + k + 2 * u));
          acc[u][r][0] = _mm512_dpwssd_epi32(acc[u][r][0], xv, lo);
          acc[u][r][1] = _mm512_dpwssd_epi32(acc[u][r][1], xv, hi);
        }
      }
    }
    for (int64_t r = 0; r < M; ++r) {
      const __m512 scale = _mm512_set1_ps(scales[r * blocks + k0 / kKBlock]);
      for (int64_t h = 0; h < 2; ++h) {
        __m512i total = acc[0][r][h];
        for (int64_t u = 1; u < U; ++u) total = _mm512_add_epi32(total, acc[u][r][h]);
        sum[r][h] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(total), scale, sum[r][h]);
      }
    }
  }
  const int64_t col0 = p * kPanel;
  const Epilogue e = PanelEpilogue(a, p, true);
  for (int64_t r = 0; r < M; ++r) {
    Finish(sum[r][0], a.y + r * a.ldy + col0, e, 0);
    Finish(sum[r][1], a.y + r * a.ldy + col0, e, 1);
  }
}

// One to four rows: quantised once for the whole of k, then every panel streamed once.
void Gemv(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  const int64_t blocks = (a.k + kKBlock - 1) / kKBlock;
  const int64_t q_stride = blocks * kKBlock;
  thread_local std::vector<int16_t> q;
  thread_local std::vector<float> scales;
  q.resize(static_cast<size_t>(a.m * q_stride));
  scales.resize(static_cast<size_t>(a.m * blocks));
  for (int64_t b = 0; b < blocks; ++b) {
    QuantizeRows(a.x + b * kKBlock, a.ldx, a.m, std::min(kKBlock, a.k - b * kKBlock),
                 q.data() + b * kKBlock, q_stride, scales.data() + b, blocks);
  }
  for (int64_t p = p_begin; p < p_end; ++p) {
    WithRows<kGemvRows>(a.m, [&](auto r) {
      GemvRows<decltype(r)::value>(a, q.data(), q_stride, scales.data(), blocks, p);
    });
  }
}

template <int64_t R>
void TileRows(const int16_t* q, const float* row_scales, const int16_t* b, int64_t pairs, float* y,
              int64_t ldy, const Epilogue& e) {
  __m512i acc[R][2];
  for (int64_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
  for (int64_t k = 0; k < pairs; ++k) {
    const __m512i lo = _mm512_load_si512(b + k * 2 * kPanel);
    const __m512i hi = _mm512_load_si512(b + k * 2 * kPanel + 32);
#pragma GCC unroll 12
    for (int64_t r = 0; r < R; ++r) {
      const __m512i xv = _mm512_set1_epi32(PairAt(q + r * kKBlock + 2 * k));
      acc[r][0] = _mm512_dpwssd_epi32(acc[r][0], xv, lo);
      acc[r][1] = _mm512_dpwssd_epi32(acc[r][1], xv, hi);
    }
  }
  for (int64_t r = 0; r < R; ++r) {
    const __m512 scale = _mm512_set1_ps(row_scales[r]);
    Finish(_mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][0]), scale), y + r * ldy, e, 0);
    Finish(_mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][1]), scale), y + r * ldy, e, 1);
  }
}

void Tile(int64_t rows, const int16_t* q, const float* scales, const int16_t* b, int64_t pairs,
          float* y, int64_t ldy, const Epilogue& e) {
  WithRows<kRowBlock>(
      rows, [&](auto r) { TileRows<decltype(r)::value>(q, scales, b, pairs, y, ldy, e); });
}

// The blocking of MatMulPanels, with rows quantised once per block of inputs.
void MatMul(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  if (a.b.type != kWeightI8) {
    Avx512MatMul(a, p_begin, p_end);
    return;
  }
  if (a.m <= 0 || p_begin >= p_end) return;
  if (a.m <= kGemvRows) {
    Gemv(a, p_begin, p_end);
    return;
  }
  thread_local std::vector<int16_t> q;
  thread_local std::vector<float> scales;
  q.resize(static_cast<size_t>(a.m * kKBlock));
  scales.resize(static_cast<size_t>(a.m));
  alignas(64) int16_t block[kKBlock * kPanel];
  for (int64_t k0 = 0; k0 < a.k; k0 += kKBlock) {
    const int64_t kn = std::min(kKBlock, a.k - k0);
    QuantizeRows(a.x + k0, a.ldx, a.m, kn, q.data(), kKBlock, scales.data(), 1);
    for (int64_t p = p_begin; p < p_end; ++p) {
      const int64_t col0 = p * kPanel;
      PairRows(a.b, p, k0, kn, block);
      const Epilogue e = PanelEpilogue(a, p, k0 == 0);
      for (int64_t r = 0; r < a.m; r += kRowBlock) {
        Tile(std::min(kRowBlock, a.m - r), q.data() + r * kKBlock, scales.data() + r, block,
             (kn + 1) / 2, a.y + r * a.ldy + col0, a.ldy, e);
      }
    }
  }
}

}  // namespace

const KernelTable& Avx512VnniTable() {
  static const KernelTable table = [] {
    KernelTable t = Avx512Table();
    t.isa = Isa::kAvx512Vnni;
    t.matmul = &MatMul;
    return t;
  }();
  return table;
}

}  // namespace zr::kernels
