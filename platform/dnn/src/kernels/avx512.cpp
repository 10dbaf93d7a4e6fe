// AVX-512 kernels (F, BW, VL with FMA and F16C): 16 floats per register, 12 x 32 register tiles
// for blocks of rows, a streaming pass for one to four rows.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/avx512_epilogue.h"
#include "kernels/erf_poly.h"
#include "kernels/exp_poly.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"
#include "kernels/scalar_ops.h"
#include "kernels/to_panel_driver.h"

namespace zr::kernels {
namespace {

// exp(x), within two units in the last place; 0 below the single-precision range.
__m512 Exp(__m512 x) {
  using namespace exp_poly;
  // The clamp keeps n within reach of the final scaling: x = 1000 becomes 89, which is past the
  // float range, so the result is infinity, while x = -1000 becomes -104, where the scaled result
  // underflows to 0.
  x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(89.0f)), _mm512_set1_ps(-104.0f));
  // n is x / ln 2 rounded to the nearest integer, so x = n ln 2 + r with |r| at most about ln 2 /
  // 2, the range the polynomial covers.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is split in two: the high part is subtracted first and the low part next, so r keeps bits
  // that a single rounded ln 2 would lose when n is large.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
  // Horner's rule over the six coefficients gives p, and p * r^2 + r + 1 then approximates exp(r).
  __m512 p = _mm512_set1_ps(kCoefficients[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kCoefficients[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  // scalef multiplies by 2^n without building the exponent bits by hand: exp(x) = 2^n * exp(r).
  return _mm512_scalef_ps(p, n);
}

// One row of a panel of T (kPanel values) as two registers of float32.
inline void LoadPanelRow(const float* row, __m512* lo, __m512* hi) {
  *lo = _mm512_loadu_ps(row);
  *hi = _mm512_loadu_ps(row + kLanes);
}

// Float16 rows: each 256-bit load holds 16 halves, which widen to 16 floats, so the row's 2 *
// kLanes values fill both registers.
inline void LoadPanelRow(const uint16_t* row, __m512* lo, __m512* hi) {
  *lo = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
  *hi = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + kLanes)));
}

// Int8 rows: 16 bytes are sign-extended to int32 and then converted, so the floats are the raw
// integers; no scale is applied here.
inline void LoadPanelRow(const int8_t* row, __m512* lo, __m512* hi) {
  *lo = _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))));
  *hi = _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kLanes))));
}

// All M (1 to 4) rows against one panel of T over the whole of k, with U independent streams
// of k per row so that a single row does not wait on one chain of additions.
template <typename T, int64_t M>
void GemvRows(const MatMulArgs& a, int64_t p, float* sums) {
  // The streams per row trade against rows: M = 1 uses 4 streams, M = 2 uses 2, and M = 3 or 4
  // uses 1, so there are 8, 8, 6 or 8 accumulator registers.
  constexpr int64_t U = M == 1 ? 4 : (M == 2 ? 2 : 1);
  const T* b = PanelAt<T>(a.b, p, 0);
  const int64_t ks = a.b.k_stride;
  // Rows of a stored panel follow each other, and so do its panels: what lies ahead comes next.
  const bool stored = ks == kPanel;
  __m512 acc[U][M][2];
  for (int64_t u = 0; u < U; ++u) {
    for (int64_t r = 0; r < M; ++r) acc[u][r][0] = acc[u][r][1] = _mm512_setzero_ps();
  }
  int64_t k = 0;
  // Each pass takes U values of k, with stream u on k + u. For k = 10 and U = 4 the passes start
  // at 0 and 4, and the tail loop below takes 8 and 9.
  for (; k + U <= a.k; k += U, b += U * ks) {
#pragma GCC unroll 4
    for (int64_t u = 0; u < U; ++u) {
      __m512 lo, hi;
      if (stored) {
        // The loop steps one 64-byte line at a time over the row's bytes: a float row of 32 values
        // (128 bytes) gives two prefetches, and a float16 or int8 row gives one.
        for (size_t line = 0; line < kPanel * sizeof(T); line += 64) {
          PrefetchAhead(reinterpret_cast<const char*>(b + u * ks) + line);
        }
      }
      LoadPanelRow(b + u * ks, &lo, &hi);
#pragma GCC unroll 4
      for (int64_t r = 0; r < M; ++r) {
        const __m512 xv = _mm512_set1_ps(a.x[r * a.ldx + k + u]);
        acc[u][r][0] = _mm512_fmadd_ps(xv, lo, acc[u][r][0]);
        acc[u][r][1] = _mm512_fmadd_ps(xv, hi, acc[u][r][1]);
      }
    }
  }
  // The leftover values of k go into stream 0 alone; the order does not matter, because all the
  // streams are added below.
  for (; k < a.k; ++k, b += ks) {
    __m512 lo, hi;
    LoadPanelRow(b, &lo, &hi);
    for (int64_t r = 0; r < M; ++r) {
      const __m512 xv = _mm512_set1_ps(a.x[r * a.ldx + k]);
      acc[0][r][0] = _mm512_fmadd_ps(xv, lo, acc[0][r][0]);
      acc[0][r][1] = _mm512_fmadd_ps(xv, hi, acc[0][r][1]);
    }
  }
  // The streams are summed into one register per half and stored kPanel floats apart with aligned
  // stores, so sums must be 64-byte aligned.
  for (int64_t r = 0; r < M; ++r) {
    for (int64_t half = 0; half < 2; ++half) {
      __m512 sum = acc[0][r][half];
      for (int64_t u = 1; u < U; ++u) sum = _mm512_add_ps(sum, acc[u][r][half]);
      _mm512_store_ps(sums + r * kPanel + half * kLanes, sum);
    }
  }
}

// R rows (1 to kRowBlock) against kn rows of a panel: each k loads one panel row once and
// broadcasts one x value per row into two FMAs, so 12 rows hold 24 accumulators. The results go
// through the epilogue, one half of the 32 columns at a time.
template <int64_t R, typename T>
void TileRows(const float* x, int64_t ldx, const T* b, int64_t ldb, int64_t kn, float* y,
              int64_t ldy, const Epilogue& e) {
  __m512 acc[R][2];
  for (int64_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kn; ++k) {
    __m512 lo, hi;
    LoadPanelRow(b + k * ldb, &lo, &hi);
#pragma GCC unroll 12
    for (int64_t r = 0; r < R; ++r) {
      const __m512 xv = _mm512_set1_ps(x[r * ldx + k]);
      acc[r][0] = _mm512_fmadd_ps(xv, lo, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(xv, hi, acc[r][1]);
    }
  }
  for (int64_t r = 0; r < R; ++r) {
    Finish(acc[r][0], y + r * ldy, e, 0);
    Finish(acc[r][1], y + r * ldy, e, 1);
  }
}

// Widens kn rows of a float16 or int8 panel into floats, kPanel apart in out; the aligned stores
// need out to be 64-byte aligned.
template <typename T>
void ConvertRows(const T* b, int64_t k_stride, int64_t kn, float* out) {
  for (int64_t k = 0; k < kn; ++k, b += k_stride) {
    __m512 lo, hi;
    LoadPanelRow(b, &lo, &hi);
    _mm512_store_ps(out + k * kPanel, lo);
    _mm512_store_ps(out + k * kPanel + kLanes, hi);
  }
}

// The operations MatMulPanels is instantiated with; the constants set the row block of the tiles
// and the most rows the streaming pass takes.
struct Avx512Ops {
  static constexpr int64_t kRowBlock = 12;
  static constexpr int64_t kGemvRows = 4;

  // WithRows turns the run-time row count into a compile-time constant, so each GemvRows instance
  // has fixed accumulator arrays. Any weight type other than float16 or int8 is read as float.
  static void Gemv(const MatMulArgs& a, int64_t p, float* sums) {
    WithRows<kGemvRows>(a.m, [&](auto r) {
      constexpr int64_t kRows = decltype(r)::value;
      switch (a.b.type) {
        case kWeightF16: return GemvRows<uint16_t, kRows>(a, p, sums);
        case kWeightI8: return GemvRows<int8_t, kRows>(a, p, sums);
        default: return GemvRows<float, kRows>(a, p, sums);
      }
    });
  }

  // Any type other than float16 is read as int8 here.
  static void ConvertBlock(const Panels& b, int64_t p, int64_t k0, int64_t kn, float* out) {
    if (b.type == kWeightF16) return ConvertRows(PanelAt<uint16_t>(b, p, k0), b.k_stride, kn, out);
    ConvertRows(PanelAt<int8_t>(b, p, k0), b.k_stride, kn, out);
  }

  template <typename T>
  static void Tile(int64_t rows, const float* x, int64_t ldx, const T* b, int64_t ldb, int64_t kn,
                   float* y, int64_t ldy, const Epilogue& e) {
    WithRows<kRowBlock>(
        rows, [&](auto r) { TileRows<decltype(r)::value>(x, ldx, b, ldb, kn, y, ldy, e); });
  }

  // TileStored reads float16 and int8 panels in place, widening each row as it multiplies, with
  // the panel's own k_stride as the distance between rows.
  static constexpr bool kTilesReadStored = true;
  static void TileStored(int64_t rows, const float* x, int64_t ldx, const Panels& b, int64_t p,
                         int64_t k0, int64_t kn, float* y, int64_t ldy, const Epilogue& e) {
    if (b.type == kWeightF16) {
      return Tile(rows, x, ldx, PanelAt<uint16_t>(b, p, k0), b.k_stride, kn, y, ldy, e);
    }
    Tile(rows, x, ldx, PanelAt<int8_t>(b, p, k0), b.k_stride, kn, y, ldy, e);
  }
};

// Full vectors first; the masked load then reads the last n - i values (0 to 15), and lanes past n
// load as zero, so they add nothing. For n = 20 there is one full vector and a tail of 4.
float SumSquares(const float* x, int64_t n) {
  __m512 acc = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512 v = _mm512_loadu_ps(x + i);
    acc = _mm512_fmadd_ps(v, v, acc);
  }
  const __m512 v = _mm512_maskz_loadu_ps(ColumnMask(n - i), x + i);
  return _mm512_reduce_add_ps(_mm512_fmadd_ps(v, v, acc));
}

// y = x * w / sqrt(mean(x^2) + eps). For x = {3, 4}, the mean of the squares is 12.5, and with eps
// near 0 each x is divided by about 3.54.
void RmsNorm(const float* x, const float* w, int64_t n, float eps, float* y) {
  const __m512 inv =
      _mm512_set1_ps(1.0f / std::sqrt(SumSquares(x, n) / static_cast<float>(n) + eps));
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    _mm512_mask_storeu_ps(y + i, m,
                          _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), inv),
                                        _mm512_maskz_loadu_ps(m, w + i)));
  }
}

// Three passes: the mean, then the variance of the centred values, then the scale and shift.
// Centring before squaring avoids the loss of precision of mean(x^2) - mean^2.
void LayerNorm(const float* x, const float* w, const float* b, int64_t n, float eps, float* y) {
  __m512 acc = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += kLanes) {
    acc = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(ColumnMask(n - i), x + i));
  }
  const float mean = _mm512_reduce_add_ps(acc) / static_cast<float>(n);
  const __m512 mv = _mm512_set1_ps(mean);
  acc = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    // The zeroing subtract keeps lanes past n at 0; a plain subtract would leave -mean there and
    // add mean^2 to the variance for each such lane.
    const __m512 c = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, x + i), mv);
    acc = _mm512_fmadd_ps(c, c, acc);
  }
  const __m512 inv =
      _mm512_set1_ps(1.0f / std::sqrt(_mm512_reduce_add_ps(acc) / static_cast<float>(n) + eps));
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    // Lanes past n hold -mean * inv here, but the masked store leaves them unwritten.
    const __m512 c = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), mv), inv);
    _mm512_mask_storeu_ps(
        y + i, m,
        _mm512_fmadd_ps(c, _mm512_maskz_loadu_ps(m, w + i), _mm512_maskz_loadu_ps(m, b + i)));
  }
}

// y = silu(gate) * up, where silu(g) = g / (1 + exp(-g)). For g = -200, exp(200) is clamped to 89
// and gives infinity, so silu is -0 rather than NaN.
void Swiglu(const float* gate, const float* up, int64_t n, float* y) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    const __m512 g = _mm512_maskz_loadu_ps(m, gate + i);
    const __m512 silu =
        _mm512_div_ps(g, _mm512_add_ps(one, Exp(_mm512_sub_ps(_mm512_setzero_ps(), g))));
    _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(silu, _mm512_maskz_loadu_ps(m, up + i)));
  }
}

// x / 2 * (1 + erf(x / sqrt(2))) as x / 2 * (2 - erfc(z)) for x >= 0 and x / 2 * erfc(z) below,
// z = |x| / sqrt(2) (erf_poly.h).
__m512 Gelu(__m512 x) {
  using namespace erf_poly;
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 z = _mm512_mul_ps(_mm512_abs_ps(x), _mm512_set1_ps(scalar::kSqrtHalf));
  // t = 1 / (1 + kP * z). Its polynomial times t times exp(-z^2) approximates erfc(z), which lies
  // between 0 and 1 for z >= 0.
  const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(z, _mm512_set1_ps(kP), one));
  __m512 p = _mm512_set1_ps(kCoefficients[0]);
  for (int i = 1; i < 5; ++i) p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kCoefficients[i]));
  const __m512 erfc = _mm512_mul_ps(_mm512_mul_ps(p, t),
                                    Exp(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(z, z))));
  // Negative lanes take erfc(z) as the factor and the others take 2 - erfc(z). For x = 0, erfc is
  // about 1, so both give x / 2 * 1 = 0.
  const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 factor =
      _mm512_mask_blend_ps(negative, _mm512_sub_ps(_mm512_set1_ps(2.0f), erfc), erfc);
  return _mm512_mul_ps(_mm512_mul_ps(x, _mm512_set1_ps(0.5f)), factor);
}

void Gelu(const float* x, int64_t n, float* y) {
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    _mm512_mask_storeu_ps(y + i, m, Gelu(_mm512_maskz_loadu_ps(m, x + i)));
  }
}

// Lanes past n load as -infinity, so they never win the max; for n = 0 the loop does not run and
// the result is -infinity.
float Max(const float* x, int64_t n) {
  const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 acc = lowest;
  for (int64_t i = 0; i < n; i += kLanes) {
    acc = _mm512_max_ps(acc, _mm512_mask_loadu_ps(lowest, ColumnMask(n - i), x + i));
  }
  return _mm512_reduce_max_ps(acc);
}

// Overwrites x with exp(x - shift) and returns the sum. For x = {1, 2} with shift 2, x becomes
// {e^-1, 1} and the sum is about 1.368.
float ExpSum(float* x, int64_t n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 acc = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    const __m512 e = Exp(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), s));
    _mm512_mask_storeu_ps(x + i, m, e);
    // Lanes past n load 0 but come out as exp(-shift), not 0, so they are masked out of the sum.
    acc = _mm512_add_ps(acc, _mm512_maskz_mov_ps(m, e));
  }
  return _mm512_reduce_add_ps(acc);
}

// y = x * s, plus add when add is not null.
void ScaleAdd(const float* x, float s, const float* add, int64_t n, float* y) {
  const __m512 sv = _mm512_set1_ps(s);
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), sv);
    if (add != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, add + i));
    _mm512_mask_storeu_ps(y + i, m, v);
  }
}

// Rotates each pair (v[i], v[i + h]) in place: the first half becomes a * cos - b * sin and the
// second b * cos + a * sin. The second half reads cos and sin at offset h, so both arrays hold d
// values. For an odd d, the last value is left alone.
void Rope(float* v, const float* cos, const float* sin, int64_t d) {
  const int64_t h = d / 2;
  for (int64_t i = 0; i < h; i += kLanes) {
    const __mmask16 m = ColumnMask(h - i);
    const __m512 a = _mm512_maskz_loadu_ps(m, v + i);
    const __m512 b = _mm512_maskz_loadu_ps(m, v + h + i);
    const __m512 first = _mm512_fnmadd_ps(b, _mm512_maskz_loadu_ps(m, sin + i),
                                          _mm512_mul_ps(a, _mm512_maskz_loadu_ps(m, cos + i)));
    const __m512 second = _mm512_fmadd_ps(a, _mm512_maskz_loadu_ps(m, sin + h + i),
                                          _mm512_mul_ps(b, _mm512_maskz_loadu_ps(m, cos + h + i)));
    _mm512_mask_storeu_ps(v + i, m, first);
    _mm512_mask_storeu_ps(v + h + i, m, second);
  }
}

// Sixteen rows at a time: each 16 x 16 block turns as 4 x 4 blocks inside each 128-bit lane,
// then the lanes as a 4 x 4 block of their own. A lambda,
// so that the loops it is passed to inline it.
constexpr auto TurnBlock = [](const __m512* r, float* out) {
  // s[4c + g], lane L: column 4L + c of rows 4g to 4g + 3.
  __m512 s[kLanes];
  // Within each 128-bit lane, unpack and shuffle turn the 4 x 4 block of rows 4g to 4g + 3.
  for (int64_t g = 0; g < 4; ++g) {
    const __m512 t0 = _mm512_unpacklo_ps(r[4 * g], r[4 * g + 1]);
    const __m512 t1 = _mm512_unpackhi_ps(r[4 * g], r[4 * g + 1]);
    const __m512 t2 = _mm512_unpacklo_ps(r[4 * g + 2], r[4 * g + 3]);
    const __m512 t3 = _mm512_unpackhi_ps(r[4 * g + 2], r[4 * g + 3]);
    s[g] = _mm512_shuffle_ps(t0, t2, 0x44);
    s[4 + g] = _mm512_shuffle_ps(t0, t2, 0xEE);
    s[8 + g] = _mm512_shuffle_ps(t1, t3, 0x44);
    s[12 + g] = _mm512_shuffle_ps(t1, t3, 0xEE);
  }
  for (int64_t c = 0; c < 4; ++c) {
    const __m512* q = s + 4 * c;
    // shuffle_f32x4 moves whole 128-bit lanes. Each of the four groups c takes columns c, 4 + c, 8
    // + c and 12 + c, which are 4L + c for lanes L = 0 to 3.
    const __m512 u0 = _mm512_shuffle_f32x4(q[0], q[1], 0x44);
    const __m512 u1 = _mm512_shuffle_f32x4(q[0], q[1], 0xEE);
    const __m512 u2 = _mm512_shuffle_f32x4(q[2], q[3], 0x44);
    const __m512 u3 = _mm512_shuffle_f32x4(q[2], q[3], 0xEE);
    _mm512_storeu_ps(out + c * kPanel, _mm512_shuffle_f32x4(u0, u2, 0x88));
    _mm512_storeu_ps(out + (4 + c) * kPanel, _mm512_shuffle_f32x4(u0, u2, 0xDD));
    _mm512_storeu_ps(out + (8 + c) * kPanel, _mm512_shuffle_f32x4(u1, u3, 0x88));
    _mm512_storeu_ps(out + (12 + c) * kPanel, _mm512_shuffle_f32x4(u1, u3, 0xDD));
  }
};

// ToPanelBlocks handles the blocking over n and d; the lambdas give it the 16-float load, a zero
// register and the turn of a 16 x 16 block.
void ToPanel(const float* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  ToPanelBlocks<kLanes, __m512>(
      rows, ld, n, d, panel, [](const float* p) { return _mm512_loadu_ps(p); },
      [] { return _mm512_setzero_ps(); }, TurnBlock);
}

// As ToPanel, but each load widens 16 float16 values to floats.
void F16ToPanel(const uint16_t* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  ToPanelBlocks<kLanes, __m512>(
      rows, ld, n, d, panel,
      [](const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
      },
      [] { return _mm512_setzero_ps(); }, TurnBlock);
}

// Float16 key rows turned 16 at a time: each row's d values as 32-bit pairs, so that one turn of
// a 16 x 16 block of pairs covers 32 values of 16 keys, half the turns of single floats. Pair p
// of the 16 keys lies at turned + p * kPanel: keys 0 to 7 as 16 halves (value 2p, then 2p + 1, of
// each key), keys 8 to 15 after them.
constexpr int64_t kTurnKeys = 16;
// Pairs turned at a time: a block of 256 values of 16 keys stays in the first-level cache.
constexpr int64_t kTurnedPairs = 128;

// Each masked 16-bit load reads 32 halves of one key as 16 32-bit pairs. The mask covers the
// values left: with 5 left it is 0b11111, so pair 2 holds value 4 and a zero. Rows past n are zero
// registers.
void TurnKeyPairs(const uint16_t* keys, int64_t ld, int64_t n, int64_t v0, int64_t values,
                  float* turned) {
  for (int64_t c = 0; c < values; c += 2 * kLanes) {
    const __mmask32 m =
        values - c >= 2 * kLanes ? ~__mmask32{0} : (__mmask32{1} << (values - c)) - 1;
    __m512 r[kLanes];
    for (int64_t j = 0; j < kLanes; ++j) {
      r[j] = j < n ? _mm512_castsi512_ps(_mm512_maskz_loadu_epi16(m, keys + j * ld + v0 + c))
                   : _mm512_setzero_ps();
    }
    // c counts halves, so the block's pairs start at row c / 2 of turned.
    TurnBlock(r, turned + c / 2 * kPanel);
  }
}

// G queries against the float16 keys: a block of values at a time, the queries' pairs of the block
// side by side (pair p of query g as one double at pairs[p * G + g], a zero past an odd d), then
// for each 16 keys the block turned and multiplied. Each query keeps the sums of its even and of
// its odd values apart (lanes of a pair) until they meet at the end of the block.
template <int64_t G>
void ScoreQueryGroup(const float* q, int64_t ldq, const uint16_t* keys, int64_t ld, int64_t n,
                     int64_t d, float* scores, int64_t lds) {
  // 128 rows kPanel floats apart (16 KiB), 64-byte aligned, so the 256-bit loads of each row are
  // aligned.
  alignas(64) float turned[kTurnedPairs * kPanel];
  alignas(64) double pairs[kTurnedPairs * G];
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // Blocks of up to 256 values: d = 300 gives blocks of 256 values (128 pairs) and 44 values (22
  // pairs).
  for (int64_t v0 = 0; v0 < d; v0 += 2 * kTurnedPairs) {
    const int64_t values = std::min(2 * kTurnedPairs, d - v0);
    const int64_t block_pairs = (values + 1) / 2;
    for (int64_t p = 0; p < block_pairs; ++p) {
      for (int64_t g = 0; g < G; ++g) {
        float pair[2];
        for (int64_t e = 0; e < 2; ++e) {
          const int64_t v = 2 * p + e;
          // Past an odd d the query value is 0 and is not read; the key's matching half is zeroed
          // by the load mask.
          pair[e] = v < values ? q[g * ldq + v0 + v] : 0.0f;
        }
        // memcpy places the two floats side by side in one double without breaking type aliasing,
        // so a single double broadcast repeats the pair across all 16 lanes.
        std::memcpy(&pairs[p * G + g], pair, sizeof(pair));
      }
    }
    for (int64_t j0 = 0; j0 < n; j0 += kTurnKeys) {
      const int64_t count = std::min(kTurnKeys, n - j0);
      TurnKeyPairs(keys + j0 * ld, ld, count, v0, values, turned);
      __m512 lo[G], hi[G];
      for (int64_t g = 0; g < G; ++g) lo[g] = hi[g] = _mm512_setzero_ps();
      for (int64_t p = 0; p < block_pairs; ++p) {
        const auto* row = reinterpret_cast<const __m256i*>(turned + p * kPanel);
        // The low 256 bits widen to keys 0 to 7 and the high bits to keys 8 to 15, each key's even
        // value then its odd one, matching the even/odd query lanes of both.
        const __m512 first = _mm512_cvtph_ps(_mm256_load_si256(row));
        const __m512 second = _mm512_cvtph_ps(_mm256_load_si256(row + 1));
        const double* pair = pairs + p * G;
        for (int64_t g = 0; g < G; ++g) {
          const __m512 both = _mm512_castpd_ps(_mm512_set1_pd(pair[g]));
          lo[g] = _mm512_fmadd_ps(first, both, lo[g]);
          hi[g] = _mm512_fmadd_ps(second, both, hi[g]);
        }
      }
      // Only count scores are written, so the scores past n stay untouched.
      const __mmask16 keep = ColumnMask(count);
      for (int64_t g = 0; g < G; ++g) {
        // The index vectors pick lanes 0 to 31 across lo and hi: the even indices give each key's
        // even-value products and the odd ones its odd-value products, so lane j of the sum is key
        // j0 + j.
        __m512 sum = _mm512_add_ps(_mm512_permutex2var_ps(lo[g], even, hi[g]),
                                   _mm512_permutex2var_ps(lo[g], odd, hi[g]));
        float* out = scores + g * lds + j0;
        // The first block stores and later blocks add to it, so scores need not be cleared
        // beforehand.
        if (v0 > 0) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(keep, out));
        _mm512_mask_storeu_ps(out, keep, sum);
      }
    }
  }
}

// Queries at a time: two accumulators each, next to the two registers of turned keys they read.
constexpr int64_t kScoreQueries = 8;

void F16RowScores(const float* q, int64_t ldq, int64_t m, const uint16_t* keys, int64_t ld,
                  int64_t n, int64_t d, float* scores, int64_t lds) {
  // Queries go in groups of kScoreQueries, each group a compile-time G chosen by WithRows from the
  // m - i rows left.
  for (int64_t i = 0; i < m; i += kScoreQueries) {
    WithRows<kScoreQueries>(m - i, [&](auto g) {
      ScoreQueryGroup<decltype(g)::value>(q + i * ldq, ldq, keys, ld, n, d, scores + i * lds, lds);
    });
  }
}

// Masked 16-bit loads read only the n - i halves left, then widen them to floats.
void F16ToF32(const uint16_t* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    _mm512_mask_storeu_ps(y + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i)));
  }
}

void F32ToF16(const float* x, uint16_t* y, int64_t n) {
  // The clamp to plus or minus kHalfMax turns values beyond the float16 range into the largest
  // finite half instead of infinity.
  const __m512 lo = _mm512_set1_ps(-kHalfMax);
  const __m512 hi = _mm512_set1_ps(kHalfMax);
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    // max_ps returns its second operand for NaN: NaN becomes the lowest value.
    const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_maskz_loadu_ps(m, x + i), lo), hi);
    _mm256_mask_storeu_epi16(y + i, m, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
}

// (q - zero_point) * scale: q = 10, zero_point = 3 and scale = 0.5 give 3.5.
__m512 Dequantize(__m512i q, float scale, int32_t zero_point) {
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(q, _mm512_set1_epi32(zero_point))),
                       _mm512_set1_ps(scale));
}

void I8ToF32(const int8_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    const __m512i q = _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(m, x + i));
    _mm512_mask_storeu_ps(y + i, m, Dequantize(q, scale, zero_point));
  }
}

void I16ToF32(const int16_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    const __m512i q = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(m, x + i));
    _mm512_mask_storeu_ps(y + i, m, Dequantize(q, scale, zero_point));
  }
}

// round_half_even(x / scale) + zero_point within [lo, hi], as integers.
__m512i Quantize(__m512 x, __m512 scale, __m512 zero_point, __m512 lo, __m512 hi) {
  // Rounding is half to even: 1.25 / 0.5 = 2.5 rounds to 2, and with zero_point 3 the result is 5.
  __m512 q =
      _mm512_roundscale_ps(_mm512_div_ps(x, scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The clamp runs on floats, so the conversion to int32 only sees whole values within [lo, hi].
  q = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(q, zero_point), lo), hi);
  return _mm512_cvtps_epi32(q);
}

// Quantised stores of 8- or 16-bit integers, the lanes saturated to T's range.
template <typename T>
void FloatToInts(const float* x, T* y, int64_t n, float scale, int32_t zero_point) {
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 z = _mm512_set1_ps(static_cast<float>(zero_point));
  const __m512 lo = _mm512_set1_ps(std::numeric_limits<T>::lowest());
  const __m512 hi = _mm512_set1_ps(std::numeric_limits<T>::max());
  for (int64_t i = 0; i < n; i += kLanes) {
    const __mmask16 m = ColumnMask(n - i);
    const __m512i q = Quantize(_mm512_maskz_loadu_ps(m, x + i), s, z, lo, hi);
    if constexpr (sizeof(T) == 1) {
      _mm_mask_storeu_epi8(y + i, m, _mm512_cvtsepi32_epi8(q));
    } else {
      _mm256_mask_storeu_epi16(y + i, m, _mm512_cvtsepi32_epi16(q));
    }
  }
}

void F32ToI8(const float* x, int8_t* y, int64_t n, float scale, int32_t zero_point) {
  FloatToInts(x, y, n, scale, zero_point);
}

void F32ToI16(const float* x, int16_t* y, int64_t n, float scale, int32_t zero_point) {
  FloatToInts(x, y, n, scale, zero_point);
}

// The table is built at compile time: the macro fills it with MatMulPanels over Avx512Ops, and the
// float16 row scores are set to this file's version.
constexpr KernelTable kTable = [] {
  KernelTable t = ZR_KERNEL_TABLE(Isa::kAvx512, &MatMulPanels<Avx512Ops>);
  t.f16_row_scores = &F16RowScores;
  return t;
}();

}  // namespace

const KernelTable& Avx512Table() { return kTable; }

// Runs the panels from p_begin to p_end of the product with this file's operations.
void Avx512MatMul(const MatMulArgs& args, int64_t p_begin, int64_t p_end) {
  MatMulPanels<Avx512Ops>(args, p_begin, p_end);
}

}  // namespace zr::kernels
