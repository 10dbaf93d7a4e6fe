// AVX2 kernels (with FMA and F16C): 8 floats per register, 6 x 16 register tiles over each half
// of a panel, a streaming pass for one or two rows; scalar tails.
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "kernels/erf_poly.h"
#include "kernels/exp_poly.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"
#include "kernels/scalar_ops.h"
#include "kernels/to_panel_driver.h"

namespace zr::kernels {
namespace {

// Eight float32 values fill one 256-bit register, so every vector loop below steps i by 8 and
// hands the remaining n % 8 elements to the scalar helpers.
constexpr int64_t kLanes = 8;
// Registers that cover one panel row: a 32-column panel, split into two 16-column halves by
// TileRows, takes 4.
constexpr int64_t kRowsPerPanel = kPanel / kLanes;  // registers per panel row

// exp(x), within two units in the last place; 0 below the normal single-precision range.
__m256 Exp(__m256 x) {
  using namespace exp_poly;
  // The underflow mask is taken before the clamp because clamping to kLowest would otherwise leave
  // a small positive result; the final andnot turns those lanes into 0.
  const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(kLowest), _CMP_LT_OQ);
  x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(kHighest)), _mm256_set1_ps(kLowest));
  // Range reduction x = n * ln2 + r, with n the nearest integer to x / ln2, so that r stays within
  // about ±ln2 / 2, where the short polynomial is accurate.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 is subtracted in two parts, high then low, so that n * ln2 loses no bits against x when n
  // is large.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
  __m256 p = _mm256_set1_ps(kCoefficients[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kCoefficients[i]));
  // Horner over the six coefficients gives p, and the result is p * r^2 + r + 1, the series for
  // exp(r) with its first two terms exact.
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n through the exponent field; n lies in [-126, 127] after the clamp. The upper end
  // splits the power in two so that 2^128 * p overflows to infinity as it should.
  const __m256i e = _mm256_cvtps_epi32(n);
  // The arithmetic shift floors, so for e = 127 the two powers are 2^63 and 2^64, and for e = -126
  // both are 2^-63; each biased exponent stays between 1 and 254.
  const __m256i half = _mm256_srai_epi32(e, 1);
  const __m256 two_half =
      _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  const __m256 two_rest = _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(e, half), _mm256_set1_epi32(127)), 23));
  // Multiplying by the two powers in turn lets a product beyond the float range become infinity,
  // rather than the exponent field wrapping.
  return _mm256_andnot_ps(underflow, _mm256_mul_ps(_mm256_mul_ps(p, two_half), two_rest));
}

// Eight consecutive weights of panel p at row k, from column offset, widened to float32: halves
// through F16C and int8 sign-extended to int32, with no scale applied here; any other type is read
// as float32.
inline __m256 LoadEight(const Panels& b, int64_t p, int64_t k, int64_t offset) {
  switch (b.type) {
    case kWeightF16:
      return _mm256_cvtph_ps(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(PanelAt<uint16_t>(b, p, k) + offset)));
    case kWeightI8:
      return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(PanelAt<int8_t>(b, p, k) + offset))));
    default: return _mm256_loadu_ps(PanelAt<float>(b, p, k) + offset);
  }
}

// y[offset .. offset + 8) of a panel row, with the epilogue; columns past e.cols untouched.
inline void Finish(__m256 sum, float* y, const Epilogue& e, int64_t offset) {
  // cols is how many of this 8-column group are real. With e.cols = 20, offset 16 leaves 4 columns
  // for the scalar path and offset 24 gives -4, which returns at once.
  const int64_t cols = e.cols - offset;
  if (cols <= 0) return;
  if (cols >= kLanes) {
    // The epilogue order is scale, then bias, then accumulate onto y when e.load is set; the
    // scalar tail below keeps the same order.
    if (e.scale != nullptr) sum = _mm256_mul_ps(sum, _mm256_loadu_ps(e.scale + offset));
    if (e.bias != nullptr) sum = _mm256_add_ps(sum, _mm256_loadu_ps(e.bias + offset));
    if (e.load) sum = _mm256_add_ps(sum, _mm256_loadu_ps(y + offset));
    _mm256_storeu_ps(y + offset, sum);
    return;
  }
  // The spill buffer is aligned because _mm256_store_ps needs 32-byte alignment.
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, sum);
  for (int64_t c = 0; c < cols; ++c) {
    float v = lanes[c] * (e.scale != nullptr ? e.scale[offset + c] : 1.0f) +
              (e.bias != nullptr ? e.bias[offset + c] : 0.0f);
    y[offset + c] = e.load ? y[offset + c] + v : v;
  }
}

// Raw sums of M rows (1 or 2) against panel p, written kPanel apart into sums, which must be
// 32-byte aligned; no epilogue is applied.
template <int64_t M>
void GemvRows(const MatMulArgs& a, int64_t p, float* sums) {
  // One row alone gets two accumulator streams over alternating k. That gives 8 independent FMA
  // chains (2 x 1 x 4), the same as two rows with a single stream (1 x 2 x 4), so FMA latency
  // stays hidden either way.
  constexpr int64_t U = M == 1 ? 2 : 1;
  __m256 acc[U][M][kRowsPerPanel];
  for (auto& stream : acc) {
    for (auto& row : stream) {
      for (__m256& v : row) v = _mm256_setzero_ps();
    }
  }
  int64_t k = 0;
  for (; k + U <= a.k; k += U) {
#pragma GCC unroll 2
    for (int64_t u = 0; u < U; ++u) {
      __m256 b[kRowsPerPanel];
      // Each weight register is loaded once per k and reused for every one of the M rows.
      for (int64_t j = 0; j < kRowsPerPanel; ++j) b[j] = LoadEight(a.b, p, k + u, j * kLanes);
      for (int64_t r = 0; r < M; ++r) {
        const __m256 xv = _mm256_broadcast_ss(a.x + r * a.ldx + k + u);
        for (int64_t j = 0; j < kRowsPerPanel; ++j) {
          acc[u][r][j] = _mm256_fmadd_ps(xv, b[j], acc[u][r][j]);
        }
      }
    }
  }
  // The leftover k when a.k is odd and U is 2 goes into stream 0.
  for (; k < a.k; ++k) {
    for (int64_t j = 0; j < kRowsPerPanel; ++j) {
      const __m256 b = LoadEight(a.b, p, k, j * kLanes);
      for (int64_t r = 0; r < M; ++r) {
        acc[0][r][j] = _mm256_fmadd_ps(_mm256_broadcast_ss(a.x + r * a.ldx + k), b, acc[0][r][j]);
      }
    }
  }
  for (int64_t r = 0; r < M; ++r) {
    for (int64_t j = 0; j < kRowsPerPanel; ++j) {
      __m256 sum = acc[0][r][j];
      // The streams are added only at the end, so the sum order differs from a plain k loop and
      // the last bits of the result can differ from it.
      for (int64_t u = 1; u < U; ++u) sum = _mm256_add_ps(sum, acc[u][r][j]);
      _mm256_store_ps(sums + r * kPanel + j * kLanes, sum);
    }
  }
}

// R rows by 16 columns (one half of a panel, at column `offset`).
template <int64_t R>
void TileHalf(const float* x, int64_t ldx, const float* b, int64_t ldb, int64_t kn, float* y,
              int64_t ldy, const Epilogue& e, int64_t offset) {
  // R is at most 6, so the 12 accumulators, the two weight registers and the broadcast use 15 of
  // the 16 ymm registers; this bound sets kRowBlock.
  __m256 acc[R][2];
  for (int64_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  // b here is float32 with row stride ldb; weights in other types arrive widened by ConvertBlock.
  for (int64_t k = 0; k < kn; ++k) {
    const __m256 lo = _mm256_loadu_ps(b + k * ldb + offset);
    const __m256 hi = _mm256_loadu_ps(b + k * ldb + offset + kLanes);
#pragma GCC unroll 6
    for (int64_t r = 0; r < R; ++r) {
      const __m256 xv = _mm256_broadcast_ss(x + r * ldx + k);
      acc[r][0] = _mm256_fmadd_ps(xv, lo, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(xv, hi, acc[r][1]);
    }
  }
  for (int64_t r = 0; r < R; ++r) {
    Finish(acc[r][0], y + r * ldy, e, offset);
    Finish(acc[r][1], y + r * ldy, e, offset + kLanes);
  }
}

template <int64_t R>
void TileRows(const float* x, int64_t ldx, const float* b, int64_t ldb, int64_t kn, float* y,
              int64_t ldy, const Epilogue& e) {
  TileHalf<R>(x, ldx, b, ldb, kn, y, ldy, e, 0);
  // The right half is skipped when the panel's real columns fit in the left one, for example
  // e.cols = 10.
  if (e.cols > kPanel / 2) TileHalf<R>(x, ldx, b, ldb, kn, y, ldy, e, kPanel / 2);
}

// The hooks MatMulPanels is instantiated with: Tile multiplies only float32 weights, which
// ConvertBlock produces from any stored type.
struct Avx2Ops {
  static constexpr int64_t kRowBlock = 6;
  static constexpr int64_t kGemvRows = 2;
  static constexpr bool kTilesReadStored = false;

  static void Gemv(const MatMulArgs& a, int64_t p, float* sums) {
    // GemvRows is called with a compile-time row count chosen from a.m, up to kGemvRows.
    WithRows<kGemvRows>(a.m, [&](auto r) { GemvRows<decltype(r)::value>(a, p, sums); });
  }

  static void ConvertBlock(const Panels& b, int64_t p, int64_t k0, int64_t kn, float* out) {
    for (int64_t k = 0; k < kn; ++k) {
      for (int64_t j = 0; j < kRowsPerPanel; ++j) {
        // The block is dense with kPanel floats per row, and out must be 32-byte aligned for the
        // aligned store.
        _mm256_store_ps(out + k * kPanel + j * kLanes, LoadEight(b, p, k0 + k, j * kLanes));
      }
    }
  }

  static void Tile(int64_t rows, const float* x, int64_t ldx, const float* b, int64_t ldb,
                   int64_t kn, float* y, int64_t ldy, const Epilogue& e) {
    WithRows<kRowBlock>(
        rows, [&](auto r) { TileRows<decltype(r)::value>(x, ldx, b, ldb, kn, y, ldy, e); });
  }
};

float HorizontalSum(__m256 v) {
  // The sum folds the upper 128 bits onto the lower, then the high pair onto the low pair, then
  // lane 1 onto lane 0, so the lanes are not added in sequence.
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

float HorizontalMax(__m256 v) {
  const __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(t, _mm_movehdup_ps(t)));
}

// y = x * w / sqrt(mean(x^2) + eps). For n = 10, one vector step covers 8 elements and the scalar
// loops take the last 2.
void RmsNorm(const float* x, const float* w, int64_t n, float eps, float* y) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  float sum = HorizontalSum(acc);
  for (int64_t j = i; j < n; ++j) sum += x[j] * x[j];
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(n) + eps);
  const __m256 iv = _mm256_set1_ps(inv);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    _mm256_storeu_ps(
        y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), iv), _mm256_loadu_ps(w + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * inv * w[i];
}

// Two passes over x: the mean first, then squared deviations about that mean, which avoids the
// cancellation of E[x^2] - mean^2. The tail from i is passed to scalar::LayerNorm together with
// the mean and inverse already computed.
void LayerNorm(const float* x, const float* w, const float* b, int64_t n, float eps, float* y) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + i));
  float sum = HorizontalSum(acc);
  for (int64_t j = i; j < n; ++j) sum += x[j];
  const float mean = sum / static_cast<float>(n);
  const __m256 mv = _mm256_set1_ps(mean);
  acc = _mm256_setzero_ps();
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const __m256 c = _mm256_sub_ps(_mm256_loadu_ps(x + i), mv);
    acc = _mm256_fmadd_ps(c, c, acc);
  }
  float squares = HorizontalSum(acc);
  for (int64_t j = i; j < n; ++j) squares += (x[j] - mean) * (x[j] - mean);
  const float inv = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
  const __m256 iv = _mm256_set1_ps(inv);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const __m256 c = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), iv);
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(c, _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
  }
  scalar::LayerNorm(x, w, b, i, n, mean, inv, y);
}

void Swiglu(const float* gate, const float* up, int64_t n, float* y) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    // silu(g) = g / (1 + exp(-g)). For large negative g, Exp overflows to infinity and the
    // quotient becomes -0 rather than NaN.
    const __m256 silu =
        _mm256_div_ps(g, _mm256_add_ps(one, Exp(_mm256_sub_ps(_mm256_setzero_ps(), g))));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(silu, _mm256_loadu_ps(up + i)));
  }
  scalar::Swiglu(gate, up, i, n, y);
}

// x / 2 * (1 + erf(x / sqrt(2))) as x / 2 * (2 - erfc(z)) for x >= 0 and x / 2 * erfc(z) below,
// z = |x| / sqrt(2) (erf_poly.h).
__m256 Gelu(__m256 x) {
  using namespace erf_poly;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 z =
      _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(scalar::kSqrtHalf));
  // t = 1 / (1 + kP * z), and the polynomial in t times exp(-z^2) approximates erfc(z). At x = 0
  // this gives z = 0 and t = 1, and the factor 2 - erfc selected for x >= 0 becomes x / 2 * 1 = 0.
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(z, _mm256_set1_ps(kP), one));
  __m256 p = _mm256_set1_ps(kCoefficients[0]);
  for (int i = 1; i < 5; ++i) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kCoefficients[i]));
  const __m256 erfc = _mm256_mul_ps(_mm256_mul_ps(p, t),
                                    Exp(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z))));
  // The mask picks erfc for negative lanes and 2 - erfc for the rest, so each lane uses the form
  // without cancellation.
  const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  const __m256 factor = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), erfc), erfc, negative);
  return _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), factor);
}

void Gelu(const float* x, int64_t n, float* y) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) _mm256_storeu_ps(y + i, Gelu(_mm256_loadu_ps(x + i)));
  scalar::Gelu(x, i, n, y);
}

float Max(const float* x, int64_t n) {
  // Starting at -infinity makes the result the scalar tail's alone when n < 8.
  __m256 acc = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) acc = _mm256_max_ps(acc, _mm256_loadu_ps(x + i));
  return scalar::Max(x, i, n, HorizontalMax(acc));
}

// x is overwritten with exp(x - shift) and the sum of those values is returned. With shift =
// Max(x, n), every term is at most 1.
float ExpSum(float* x, int64_t n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 e = Exp(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  return scalar::ExpSum(x, i, n, shift, HorizontalSum(acc));
}

void ScaleAdd(const float* x, float s, const float* add, int64_t n, float* y) {
  const __m256 sv = _mm256_set1_ps(s);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), sv);
    // add may be null, in which case y = s * x.
    if (add != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(add + i));
    _mm256_storeu_ps(y + i, v);
  }
  scalar::ScaleAdd(x, s, add, i, n, y);
}

// Rotates the pairs (v[i], v[i + h]): the first half becomes a * cos - b * sin and the second b *
// cos + a * sin. cos and sin have d entries, read at i and at h + i.
void Rope(float* v, const float* cos, const float* sin, int64_t d) {
  const int64_t h = d / 2;
  int64_t i = 0;
  for (; i + kLanes <= h; i += kLanes) {
    const __m256 a = _mm256_loadu_ps(v + i);
    const __m256 b = _mm256_loadu_ps(v + h + i);
    _mm256_storeu_ps(v + i, _mm256_fnmadd_ps(b, _mm256_loadu_ps(sin + i),
                                             _mm256_mul_ps(a, _mm256_loadu_ps(cos + i))));
    _mm256_storeu_ps(v + h + i, _mm256_fmadd_ps(a, _mm256_loadu_ps(sin + h + i),
                                                _mm256_mul_ps(b, _mm256_loadu_ps(cos + h + i))));
  }
  scalar::Rope(v, cos, sin, i, d);
}

// Eight rows at a time: each 8 x 8 block turns in three rounds of shuffles. A lambda,
// so that the loops it is passed to inline it.
constexpr auto TurnBlock = [](const __m256* r, float* out) {
  // s[4g + c]: column c (low lane) and c + 4 (high lane) of rows 4g to 4g + 3.
  __m256 s[kLanes];
  // Within each 128-bit lane, the unpacks interleave row pairs, and the shuffles with 0x44 and
  // 0xEE take the low and high element pairs of two such results, which gathers four rows' values
  // of one column.
  for (int64_t g = 0; g < 2; ++g) {
    const __m256 t0 = _mm256_unpacklo_ps(r[4 * g], r[4 * g + 1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[4 * g], r[4 * g + 1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[4 * g + 2], r[4 * g + 3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[4 * g + 2], r[4 * g + 3]);
    s[4 * g] = _mm256_shuffle_ps(t0, t2, 0x44);
    s[4 * g + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    s[4 * g + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
    s[4 * g + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
  }
  for (int64_t c = 0; c < 4; ++c) {
    // 0x20 joins the low lanes of s[c] and s[c + 4] (column c of all eight rows), and 0x31 joins
    // the high lanes (column c + 4); each output row is kPanel floats apart.
    _mm256_storeu_ps(out + c * kPanel, _mm256_permute2f128_ps(s[c], s[c + 4], 0x20));
    _mm256_storeu_ps(out + (c + 4) * kPanel, _mm256_permute2f128_ps(s[c], s[c + 4], 0x31));
  }
};

void ToPanel(const float* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  // ToPanelBlocks is given the loader, the zero vector and the 8 x 8 turn; the F16 variant below
  // differs only in widening halves as it loads them.
  ToPanelBlocks<kLanes, __m256>(
      rows, ld, n, d, panel, [](const float* p) { return _mm256_loadu_ps(p); },
      [] { return _mm256_setzero_ps(); }, TurnBlock);
}

void F16ToPanel(const uint16_t* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  ToPanelBlocks<kLanes, __m256>(
      rows, ld, n, d, panel,
      [](const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      },
      [] { return _mm256_setzero_ps(); }, TurnBlock);
}

void F16ToF32(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    _mm256_storeu_ps(y + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
  }
  scalar::HalfToFloat(x, y, i, n);
}

void F32ToF16(const float* x, uint16_t* y, int64_t n) {
  // Values are clamped to ±kHalfMax, so finite values too large for a half, and infinities, become
  // the largest finite half instead of infinity.
  const __m256 lo = _mm256_set1_ps(-kHalfMax);
  const __m256 hi = _mm256_set1_ps(kHalfMax);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    // max_ps returns its second operand for NaN: NaN becomes the lowest value.
    const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(x + i), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  scalar::FloatToHalf(x, y, i, n);
}

__m256 Dequantize(__m256i q, float scale, int32_t zero_point) {
  // (q - zero_point) * scale, with the subtraction done in 32-bit integers before conversion.
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q, _mm256_set1_epi32(zero_point))),
                       _mm256_set1_ps(scale));
}

// 8- or 16-bit integers to float32, dequantised.
template <typename T>
void IntsToFloat(const T* x, float* y, int64_t n, float scale, int32_t zero_point) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const auto* at = reinterpret_cast<const __m128i*>(x + i);
    // sizeof(T) picks an 8-byte load for eight int8 values and a 16-byte load for eight int16
    // values.
    const __m256i q = sizeof(T) == 1 ? _mm256_cvtepi8_epi32(_mm_loadl_epi64(at))
                                     : _mm256_cvtepi16_epi32(_mm_loadu_si128(at));
    _mm256_storeu_ps(y + i, Dequantize(q, scale, zero_point));
  }
  scalar::IntToFloat(x, y, i, n, scale, zero_point);
}

void I8ToF32(const int8_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  IntsToFloat(x, y, n, scale, zero_point);
}

void I16ToF32(const int16_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  IntsToFloat(x, y, n, scale, zero_point);
}

// round_half_even(x / scale) + zero_point within [lo, hi], as 32-bit integers.
__m256i Quantize(const float* x, float scale, int32_t zero_point, float lo, float hi) {
  // The rounding mode is given explicitly, so ties go to even whatever MXCSR holds: with scale
  // 0.5, zero_point 3 and x = 1.25, 2.5 rounds to 2, giving 5.
  __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x), _mm256_set1_ps(scale)),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  q = _mm256_add_ps(q, _mm256_set1_ps(static_cast<float>(zero_point)));
  // The clamp happens in float before conversion, so _mm256_cvtps_epi32 only sees values inside
  // T's range.
  q = _mm256_min_ps(_mm256_max_ps(q, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
  return _mm256_cvtps_epi32(q);
}

// Quantised stores of 8- or 16-bit integers, the lanes saturated to T's range.
template <typename T>
void FloatToInts(const float* x, T* y, int64_t n, float scale, int32_t zero_point) {
  constexpr float lo = std::numeric_limits<T>::lowest();
  constexpr float hi = std::numeric_limits<T>::max();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i q = Quantize(x + i, scale, zero_point, lo, hi);
    // The packs saturate, but the lanes are already clamped, so nothing changes. For int8 the
    // 16-bit words are packed with themselves and only the low 8 bytes are stored.
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    if constexpr (sizeof(T) == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packs_epi16(words, words));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), words);
    }
  }
  scalar::FloatToInt(x, y, i, n, scale, zero_point);
}

void F32ToI8(const float* x, int8_t* y, int64_t n, float scale, int32_t zero_point) {
  FloatToInts(x, y, n, scale, zero_point);
}

void F32ToI16(const float* x, int16_t* y, int64_t n, float scale, int32_t zero_point) {
  FloatToInts(x, y, n, scale, zero_point);
}

// The table is built at compile time, with MatMulPanels<Avx2Ops> as its product.
constexpr KernelTable kTable = ZR_KERNEL_TABLE(Isa::kAvx2, &MatMulPanels<Avx2Ops>);

}  // namespace

const KernelTable& Avx2Table() { return kTable; }

}  // namespace zr::kernels
