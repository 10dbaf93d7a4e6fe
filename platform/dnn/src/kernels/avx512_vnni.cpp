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
#include "kernels/avx512_quantize.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"

namespace zr::kernels {
namespace {

static_assert(kKBlock * 32767LL * 127LL < (1LL << 31), "a block's int32 sums must not overflow");

constexpr int64_t kRowBlock = 12;
// Up to this many rows, a product streams each panel once for all of them.
constexpr int64_t kGemvRows = kMaxGemvRows;

// acc + the 16-bit pair dot products of a and b, per 32-bit lane. The instruction in assembly:
// GCC 12 does not tie the intrinsic's accumulator to its result and copies every accumulator
// twice per step, and in a register tile spills them to the stack.
inline __m512i DotPairs(__m512i acc, __m512i a, __m512i b) {
  asm("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// Rows k and k + 1 of an int8 panel (`second` false: row k + 1 is zero) as 16-bit pairs (row k,
// row k + 1) of each column, for one dot-product step. Interleaving bytes works within 128-bit
// lanes, so the columns come in the pair order: lo holds columns 0-7 and 16-23, hi 8-15 and
// 24-31; InColumnOrder puts sums back. Two shuffles and two widenings per 64 weights: a decode
// step streams its weights through this faster than memory delivers them.
inline void PairRow(const int8_t* row, int64_t k_stride, bool second, __m512i* lo, __m512i* hi) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i next = second ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k_stride))
                              : _mm256_setzero_si256();
  *lo = _mm512_cvtepi8_epi16(_mm256_unpacklo_epi8(first, next));
  *hi = _mm512_cvtepi8_epi16(_mm256_unpackhi_epi8(first, next));
}

// Sums of lo and hi in the pair order, as columns 0-15 and 16-31.
inline void InColumnOrder(__m512 lo, __m512 hi, __m512* first, __m512* second) {
  *first = _mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(1, 0, 1, 0));
  *second = _mm512_shuffle_f32x4(lo, hi, _MM_SHUFFLE(3, 2, 3, 2));
}

// Rows k0..k0+kn of an int8 panel as 16-bit pairs in the pair order, 64 values per pair of rows.
void PairRows(const Panels& b, int64_t p, int64_t k0, int64_t kn, int16_t* out) {
  const int8_t* row = PanelAt<int8_t>(b, p, k0);
  for (int64_t k = 0; k < kn; k += 2, row += 2 * b.k_stride) {
    __m512i lo, hi;
    PairRow(row, b.k_stride, k + 1 < kn, &lo, &hi);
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
// pairs per row so that one row does not wait on one chain of additions; the raw sums, in
// column order, to sums (rows kPanel apart). KStride: the panel's row stride when known at
// compile time (stored weights: kPanel), else 0. Every instruction in the loop counts when it
// streams from memory: the fewer, the further ahead of its loads a core runs, and constant row
// offsets save the address arithmetic.
template <int64_t M, int64_t KStride>
void GemvRows(const MatMulArgs& a, const int16_t* q, int64_t q_stride, const float* scales,
              int64_t blocks, int64_t p, float* sums) {
  constexpr int64_t U = M == 1 ? 4 : (M == 2 ? 2 : 1);
  const int64_t ks = KStride != 0 ? KStride : a.b.k_stride;
  __m512 sum[M][2];
  for (int64_t r = 0; r < M; ++r) sum[r][0] = sum[r][1] = _mm512_setzero_ps();
  for (int64_t k0 = 0; k0 < a.k; k0 += kKBlock) {
    const int64_t kn = std::min(kKBlock, a.k - k0);
    const int8_t* b = PanelAt<int8_t>(a.b, p, k0);
    const int16_t* x = q + k0;
    __m512i acc[U][M][2];
    for (int64_t u = 0; u < U; ++u) {
      for (int64_t r = 0; r < M; ++r) acc[u][r][0] = acc[u][r][1] = _mm512_setzero_si512();
    }
    int64_t k = 0;
    for (; k + 2 * U <= kn; k += 2 * U, b += 2 * U * ks) {
#pragma GCC unroll 4
      for (int64_t u = 0; u < U; ++u) {
        __m512i lo, hi;
        // A pair of rows of a stored panel is one cache line, and the next panel follows.
        if constexpr (KStride == kPanel) PrefetchAhead(b + 2 * u * ks);
        PairRow(b + 2 * u * ks, ks, true, &lo, &hi);
#pragma GCC unroll 4
        for (int64_t r = 0; r < M; ++r) {
          const __m512i xv = _mm512_set1_epi32(PairAt(x + r * q_stride + k + 2 * u));
          acc[u][r][0] = DotPairs(acc[u][r][0], xv, lo);
          acc[u][r][1] = DotPairs(acc[u][r][1], xv, hi);
        }
      }
    }
    for (; k < kn; k += 2, b += 2 * ks) {
      __m512i lo, hi;
      PairRow(b, ks, k + 1 < kn, &lo, &hi);
      for (int64_t r = 0; r < M; ++r) {
        const __m512i xv = _mm512_set1_epi32(PairAt(x + r * q_stride + k));
        acc[0][r][0] = DotPairs(acc[0][r][0], xv, lo);
        acc[0][r][1] = DotPairs(acc[0][r][1], xv, hi);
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
  for (int64_t r = 0; r < M; ++r) {
    __m512 first, second;
    InColumnOrder(sum[r][0], sum[r][1], &first, &second);
    _mm512_store_ps(sums + r * kPanel, first);
    _mm512_store_ps(sums + r * kPanel + kLanes, second);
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
  StreamPanels(a, p_begin, p_end, [&](int64_t p, float* sums) {
    WithRows<kGemvRows>(a.m, [&](auto r) {
      constexpr int64_t kRows = decltype(r)::value;
      if (a.b.k_stride == kPanel) {
        GemvRows<kRows, kPanel>(a, q.data(), q_stride, scales.data(), blocks, p, sums);
      } else {
        GemvRows<kRows, 0>(a, q.data(), q_stride, scales.data(), blocks, p, sums);
      }
    });
  });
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
      acc[r][0] = DotPairs(acc[r][0], xv, lo);
      acc[r][1] = DotPairs(acc[r][1], xv, hi);
    }
  }
  for (int64_t r = 0; r < R; ++r) {
    const __m512 scale = _mm512_set1_ps(row_scales[r]);
    __m512 first, second;
    InColumnOrder(_mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][0]), scale),
                  _mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][1]), scale), &first, &second);
    Finish(first, y + r * ldy, e, 0);
    Finish(second, y + r * ldy, e, 1);
  }
}

void Tile(int64_t rows, const int16_t* q, const float* scales, const int16_t* b, int64_t pairs,
          float* y, int64_t ldy, const Epilogue& e) {
  WithRows<kRowBlock>(
      rows, [&](auto r) { TileRows<decltype(r)::value>(q, scales, b, pairs, y, ldy, e); });
}

}  // namespace

// Rows [r0, r1) of x in QuantizedRows' layout.
void QuantizeBlocks(const float* x, int64_t ldx, int64_t m, int64_t k, int64_t r0, int64_t r1,
                    int16_t* values, float* scales) {
  for (int64_t b = 0; b < QuantizedBlocks(k); ++b) {
    QuantizeRows(x + r0 * ldx + b * kKBlock, ldx, r1 - r0, std::min(kKBlock, k - b * kKBlock),
                 values + (b * m + r0) * kKBlock, kKBlock, scales + b * m + r0, 1);
  }
}

// The rows of a blocked product as 16-bit integers: those the caller quantised, or quantised here
// into this thread's buffers.
QuantizedRows RowsOf(const MatMulArgs& a) {
  if (a.quantized.values != nullptr) return a.quantized;
  thread_local std::vector<int16_t> values;
  thread_local std::vector<float> scales;
  values.resize(static_cast<size_t>(QuantizedValueCount(a.m, a.k)));
  scales.resize(static_cast<size_t>(QuantizedScaleCount(a.m, a.k)));
  QuantizeBlocks(a.x, a.ldx, a.m, a.k, 0, a.m, values.data(), scales.data());
  return {values.data(), scales.data()};
}

// The blocking of MatMulPanels, with rows quantised once for every block of inputs.
void Avx512VnniMatMul(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  if (a.b.type != kWeightI8) {
    Avx512MatMul(a, p_begin, p_end);
    return;
  }
  if (a.m <= 0 || p_begin >= p_end) return;
  if (a.m <= kGemvRows) {
    Gemv(a, p_begin, p_end);
    return;
  }
  const QuantizedRows rows = RowsOf(a);
  const int64_t blocks = QuantizedBlocks(a.k);
  alignas(64) int16_t block[kKBlock * kPanel];
  const int64_t group = PanelGroup(a.m);
  for (int64_t g0 = p_begin; g0 < p_end; g0 += group) {
    const int64_t g1 = std::min(p_end, g0 + group);
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t k0 = b * kKBlock;
      const int64_t kn = std::min(kKBlock, a.k - k0);
      const int16_t* block_q = rows.values + b * a.m * kKBlock;
      const float* block_scales = rows.scales + b * a.m;
      for (int64_t p = g0; p < g1; ++p) {
        PairRows(a.b, p, k0, kn, block);
        const Epilogue e = PanelEpilogue(a, p, k0 == 0);
        for (int64_t r = 0; r < a.m; r += kRowBlock) {
          Tile(std::min(kRowBlock, a.m - r), block_q + r * kKBlock, block_scales + r, block,
               (kn + 1) / 2, a.y + r * a.ldy + p * kPanel, a.ldy, e);
        }
      }
    }
  }
}

const KernelTable& Avx512VnniTable() {
  static const KernelTable table = [] {
    KernelTable t = WithMatMul(Avx512Table(), Isa::kAvx512Vnni, &Avx512VnniMatMul);
    t.quantize_rows = &QuantizeBlocks;
    return t;
  }();
  return table;
}

}  // namespace zr::kernels
