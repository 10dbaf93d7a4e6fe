// Advanced SIMD kernels for AArch64: 4 floats per register, 6 x 16 register tiles over each
// half of a panel, a streaming pass for one or two rows; scalar tails.
#include <arm_neon.h>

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

// Implements the instruction-set hooks of the blocked matrix product for Advanced SIMD, plus
// vector forms of the element-wise kernels, all exported through one kernel table. MatMulPanels
// calls NeonOps: Gemv handles one or two rows by reading each row of a panel through LoadRow and
// keeping the sums in registers. Otherwise ConvertBlock widens a block of B to float32, and Tile
// covers up to six rows in two 16-column halves, each ending in Finish, which applies the
// epilogue. The element-wise kernels run four lanes at a time and hand the indices left over to
// the scalar forms, which carry on from where the vector loop stopped.
constexpr int64_t kLanes = 4;
// The int8 branch of LoadRow fills exactly two groups of four registers from 32 bytes, so it
// relies on this count being eight.
constexpr int64_t kRegsPerPanel = kPanel / kLanes;

// exp(x), within two units in the last place; 0 below the normal single-precision range.
float32x4_t Exp(float32x4_t x) {
  using namespace exp_poly;
  // Lanes below kLowest are recorded before the clamp, so they can be forced to zero at the end
  // while the clamped value is computed in the usual way.
  const uint32x4_t underflow = vcltq_f32(x, vdupq_n_f32(kLowest));
  // The clamp keeps n bounded, so the integer exponent arithmetic below stays within what the two
  // factors can encode.
  x = vmaxq_f32(vminq_f32(x, vdupq_n_f32(kHighest)), vdupq_n_f32(kLowest));
  // n is x / ln 2 rounded to nearest, ties to even, so x = n·ln2 + r with r small.
  const float32x4_t n = vrndnq_f32(vmulq_f32(x, vdupq_n_f32(kLog2e)));
  // n·ln2 is subtracted in a high part and a low part, so the rounding error of a single ln 2
  // constant is not multiplied by n.
  float32x4_t r = vfmsq_f32(x, n, vdupq_n_f32(kLn2High));
  r = vfmsq_f32(r, n, vdupq_n_f32(kLn2Low));
  float32x4_t p = vdupq_n_f32(kCoefficients[0]);
  // This is Horner's rule over coefficients 1 to 5, starting from coefficient 0.
  for (int i = 1; i < 6; ++i) p = vfmaq_f32(vdupq_n_f32(kCoefficients[i]), p, r);
  // exp(r) ≈ 1 + r + r²·p(r): the first two terms are added exactly, and the polynomial supplies
  // the rest.
  p = vfmaq_f32(vaddq_f32(r, vdupq_n_f32(1.0f)), p, vmulq_f32(r, r));
  // 2^n in two factors, so that n = 128 overflows only in the product, as it should.
  const int32x4_t e = vcvtq_s32_f32(n);
  // e = half + (e − half), with an arithmetic shift; n = 128 gives 2^64 · 2^64, and n = −127 gives
  // half −64 and rest −63, each factor a normal float.
  const int32x4_t half = vshrq_n_s32(e, 1);
  // Adding the bias 127 and shifting to bit 23 puts the value in the exponent field with a zero
  // mantissa, which is exactly 2^half.
  const float32x4_t two_half =
      vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(half, vdupq_n_s32(127)), 23));
  const float32x4_t two_rest =
      vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(vsubq_s32(e, half), vdupq_n_s32(127)), 23));
  // p is multiplied by each factor in turn, so overflow or gradual underflow can only arise in the
  // last product.
  const float32x4_t value = vmulq_f32(vmulq_f32(p, two_half), two_rest);
  // Clearing every bit of an underflowed lane yields +0.0.
  return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(value), underflow));
}

// Row k of panel p as eight registers of float32.
inline void LoadRow(const Panels& b, int64_t p, int64_t k, float32x4_t out[kRegsPerPanel]) {
  // Any stored type other than f16 and int8 is read as float32, so ConvertBlock and GemvRows need
  // no per-type code of their own.
  switch (b.type) {
    case kWeightF16: {
      const uint16_t* h = PanelAt<uint16_t>(b, p, k);
      for (int64_t j = 0; j < kRegsPerPanel; ++j) {
        // Each 64-bit load takes four halves and widens them to four floats.
        out[j] = vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(h + j * kLanes)));
      }
      break;
    }
    case kWeightI8: {
      const int8_t* q = PanelAt<int8_t>(b, p, k);
      for (int64_t half = 0; half < 2; ++half) {
        // Sixteen int8 values per load are widened twice (8 to 16 to 32 bits) and converted in
        // column order; no scale or zero point is applied here.
        const int8x16_t bytes = vld1q_s8(q + half * 16);
        const int16x8_t low = vmovl_s8(vget_low_s8(bytes));
        const int16x8_t high = vmovl_s8(vget_high_s8(bytes));
        out[half * 4 + 0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(low)));
        out[half * 4 + 1] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(low)));
        out[half * 4 + 2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(high)));
        out[half * 4 + 3] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(high)));
      }
      break;
    }
    default: {
      const float* f = PanelAt<float>(b, p, k);
      for (int64_t j = 0; j < kRegsPerPanel; ++j) out[j] = vld1q_f32(f + j * kLanes);
    }
  }
}

// Applies the epilogue to the four columns starting at `offset`, with y at the row's first panel
// column. Columns at or past e.cols are skipped: with cols 21, offset 20 writes one lane through
// the scalar path, and offset 24 writes nothing.
inline void Finish(float32x4_t sum, float* y, const Epilogue& e, int64_t offset) {
  const int64_t cols = e.cols - offset;
  if (cols <= 0) return;
  // A full group reads scale, bias and y as vectors; a partial group goes through the stack array,
  // so no lane past the valid columns is read or written.
  if (cols >= kLanes) {
    if (e.scale != nullptr) sum = vmulq_f32(sum, vld1q_f32(e.scale + offset));
    if (e.bias != nullptr) sum = vaddq_f32(sum, vld1q_f32(e.bias + offset));
    if (e.load) sum = vaddq_f32(sum, vld1q_f32(y + offset));
    vst1q_f32(y + offset, sum);
    return;
  }
  float lanes[kLanes];
  vst1q_f32(lanes, sum);
  for (int64_t c = 0; c < cols; ++c) {
    const float v = lanes[c] * (e.scale != nullptr ? e.scale[offset + c] : 1.0f) +
                    (e.bias != nullptr ? e.bias[offset + c] : 0.0f);
    y[offset + c] = e.load ? y[offset + c] + v : v;
  }
}

// Multiplies M rows (1 or 2, chosen by WithRows) by all of k for panel p, writing raw sums at sums
// + r * kPanel. With one row, U = 2 sends even k to acc[0] and odd k to acc[1], so successive
// fused multiply-adds alternate between two chains; with two rows, the rows themselves give that
// independence.
template <int64_t M>
void GemvRows(const MatMulArgs& a, int64_t p, float* sums) {
  constexpr int64_t U = M == 1 ? 2 : 1;
  float32x4_t acc[U][M][kRegsPerPanel];
  for (auto& stream : acc) {
    for (auto& row : stream) {
      for (float32x4_t& v : row) v = vdupq_n_f32(0.0f);
    }
  }
  // k is taken in steps of U; when the count is odd, as with k = 7 (0..5 in pairs), the last value
  // (6) goes to the tail loop, which adds into acc[0].
  int64_t k = 0;
  for (; k + U <= a.k; k += U) {
    for (int64_t u = 0; u < U; ++u) {
      float32x4_t b[kRegsPerPanel];
      LoadRow(a.b, p, k + u, b);
      for (int64_t r = 0; r < M; ++r) {
        const float xv = a.x[r * a.ldx + k + u];
        for (int64_t j = 0; j < kRegsPerPanel; ++j)
          acc[u][r][j] = vfmaq_n_f32(acc[u][r][j], b[j], xv);
      }
    }
  }
  for (; k < a.k; ++k) {
    float32x4_t b[kRegsPerPanel];
    LoadRow(a.b, p, k, b);
    for (int64_t r = 0; r < M; ++r) {
      for (int64_t j = 0; j < kRegsPerPanel; ++j) {
        acc[0][r][j] = vfmaq_n_f32(acc[0][r][j], b[j], a.x[r * a.ldx + k]);
      }
    }
  }
  // The streams are summed per register before the store. Only raw sums are written here;
  // FinishSums applies the epilogue afterwards.
  for (int64_t r = 0; r < M; ++r) {
    for (int64_t j = 0; j < kRegsPerPanel; ++j) {
      float32x4_t sum = acc[0][r][j];
      for (int64_t u = 1; u < U; ++u) sum = vaddq_f32(sum, acc[u][r][j]);
      vst1q_f32(sums + r * kPanel + j * kLanes, sum);
    }
  }
}

// R rows by 16 columns (one half of a panel, at column `offset`).
template <int64_t R>
void TileHalf(const float* x, int64_t ldx, const float* b, int64_t ldb, int64_t kn, float* y,
              int64_t ldy, const Epilogue& e, int64_t offset) {
  // Four registers cover the 16 columns, so six rows hold 24 accumulators plus 4 for the row of B,
  // within AArch64's 32 vector registers.
  constexpr int64_t kRegs = kPanel / 2 / kLanes;
  float32x4_t acc[R][kRegs];
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t j = 0; j < kRegs; ++j) acc[r][j] = vdupq_n_f32(0.0f);
  }
  // Each k loads its segment of B once and uses it for all R rows, with x[r][k] broadcast.
  for (int64_t k = 0; k < kn; ++k) {
    float32x4_t bv[kRegs];
    for (int64_t j = 0; j < kRegs; ++j) bv[j] = vld1q_f32(b + k * ldb + offset + j * kLanes);
    for (int64_t r = 0; r < R; ++r) {
      const float xv = x[r * ldx + k];
      for (int64_t j = 0; j < kRegs; ++j) acc[r][j] = vfmaq_n_f32(acc[r][j], bv[j], xv);
    }
  }
  // Finish clips at offset + 4j against e.cols, so a narrow last panel stores only its valid
  // columns.
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t j = 0; j < kRegs; ++j) Finish(acc[r][j], y + r * ldy, e, offset + j * kLanes);
  }
}

template <int64_t R>
void TileRows(const float* x, int64_t ldx, const float* b, int64_t ldb, int64_t kn, float* y,
              int64_t ldy, const Epilogue& e) {
  TileHalf<R>(x, ldx, b, ldb, kn, y, ldy, e, 0);
  // The right half runs only when the panel has more than 16 valid columns; with cols 10, it is
  // skipped.
  if (e.cols > kPanel / 2) TileHalf<R>(x, ldx, b, ldb, kn, y, ldy, e, kPanel / 2);
}

// Because kTilesReadStored is false, f16 and int8 weights always go through ConvertBlock into the
// driver's block before Tile. Because kGemvRows is 2, products of one or two rows take the
// streaming road.
struct NeonOps {
  static constexpr int64_t kRowBlock = 6;
  static constexpr int64_t kGemvRows = 2;
  static constexpr bool kTilesReadStored = false;

  static void Gemv(const MatMulArgs& a, int64_t p, float* sums) {
    // The driver calls this only with m of 1 or 2, and WithRows turns that count into the template
    // argument.
    WithRows<kGemvRows>(a.m, [&](auto r) { GemvRows<decltype(r)::value>(a, p, sums); });
  }

  // Writes kn rows of kPanel floats, the layout that Tile then reads with ldb = kPanel.
  static void ConvertBlock(const Panels& b, int64_t p, int64_t k0, int64_t kn, float* out) {
    for (int64_t k = 0; k < kn; ++k) {
      float32x4_t row[kRegsPerPanel];
      LoadRow(b, p, k0 + k, row);
      for (int64_t j = 0; j < kRegsPerPanel; ++j) vst1q_f32(out + k * kPanel + j * kLanes, row[j]);
    }
  }

  static void Tile(int64_t rows, const float* x, int64_t ldx, const float* b, int64_t ldb,
                   int64_t kn, float* y, int64_t ldy, const Epilogue& e) {
    // rows never exceeds kRowBlock here, because the driver passes min(kRowBlock, m − r).
    WithRows<kRowBlock>(
        rows, [&](auto r) { TileRows<decltype(r)::value>(x, ldx, b, ldb, kn, y, ldy, e); });
  }
};

// Computes y = x · w / sqrt(mean(x²) + eps). The squares are summed in four lanes, then reduced
// horizontally, and a scalar tail handles an n that is not a multiple of four.
void RmsNorm(const float* x, const float* w, int64_t n, float eps, float* y) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const float32x4_t v = vld1q_f32(x + i);
    acc = vfmaq_f32(acc, v, v);
  }
  float sum = vaddvq_f32(acc);
  for (int64_t j = i; j < n; ++j) sum += x[j] * x[j];
  // The reciprocal is taken once, so each element costs a multiply instead of a division.
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(n) + eps);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    vst1q_f32(y + i, vmulq_f32(vmulq_n_f32(vld1q_f32(x + i), inv), vld1q_f32(w + i)));
  }
  for (; i < n; ++i) y[i] = x[i] * inv * w[i];
}

// Makes two passes over x: first the mean, then the sum of squared deviations from it, which
// avoids the cancellation of computing E[x²] − mean².
void LayerNorm(const float* x, const float* w, const float* b, int64_t n, float eps, float* y) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) acc = vaddq_f32(acc, vld1q_f32(x + i));
  float sum = vaddvq_f32(acc);
  for (int64_t j = i; j < n; ++j) sum += x[j];
  const float mean = sum / static_cast<float>(n);
  const float32x4_t mv = vdupq_n_f32(mean);
  acc = vdupq_n_f32(0.0f);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const float32x4_t c = vsubq_f32(vld1q_f32(x + i), mv);
    acc = vfmaq_f32(acc, c, c);
  }
  float squares = vaddvq_f32(acc);
  for (int64_t j = i; j < n; ++j) squares += (x[j] - mean) * (x[j] - mean);
  const float inv = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const float32x4_t c = vmulq_n_f32(vsubq_f32(vld1q_f32(x + i), mv), inv);
    vst1q_f32(y + i, vfmaq_f32(vld1q_f32(b + i), c, vld1q_f32(w + i)));
  }
  // The scalar tail continues from i, the first index the vector loop left, using the same mean
  // and inv.
  scalar::LayerNorm(x, w, b, i, n, mean, inv, y);
}

void Swiglu(const float* gate, const float* up, int64_t n, float* y) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const float32x4_t g = vld1q_f32(gate + i);
    // The vector lanes use the local Exp and the scalar tail uses std::exp, so results in the tail
    // may differ slightly in their last bits.
    const float32x4_t silu = vdivq_f32(g, vaddq_f32(vdupq_n_f32(1.0f), Exp(vnegq_f32(g))));
    vst1q_f32(y + i, vmulq_f32(silu, vld1q_f32(up + i)));
  }
  scalar::Swiglu(gate, up, i, n, y);
}

// x / 2 * (1 + erf(x / sqrt(2))) as x / 2 * (2 - erfc(z)) for x >= 0 and x / 2 * erfc(z) below,
// z = |x| / sqrt(2) (erf_poly.h).
float32x4_t Gelu(float32x4_t x) {
  using namespace erf_poly;
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t z = vmulq_n_f32(vabsq_f32(x), scalar::kSqrtHalf);
  // t = 1 / (1 + kP·z), the variable of the erf_poly polynomial.
  const float32x4_t t = vdivq_f32(one, vfmaq_n_f32(one, z, kP));
  float32x4_t p = vdupq_n_f32(kCoefficients[0]);
  for (int i = 1; i < 5; ++i) p = vfmaq_f32(vdupq_n_f32(kCoefficients[i]), p, t);
  // erfc(z) ≈ t·p(t)·exp(−z²).
  const float32x4_t erfc = vmulq_f32(vmulq_f32(p, t), Exp(vnegq_f32(vmulq_f32(z, z))));
  const uint32x4_t negative = vcltq_f32(x, vdupq_n_f32(0.0f));
  // Each lane is selected by the comparison mask; x = 0 takes 2 − erfc, and the product is 0
  // either way.
  const float32x4_t factor = vbslq_f32(negative, erfc, vsubq_f32(vdupq_n_f32(2.0f), erfc));
  return vmulq_f32(vmulq_n_f32(x, 0.5f), factor);
}

void Gelu(const float* x, int64_t n, float* y) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) vst1q_f32(y + i, Gelu(vld1q_f32(x + i)));
  scalar::Gelu(x, i, n, y);
}

float Max(const float* x, int64_t n) {
  // Starting from −infinity means that n = 0 returns −infinity; the vector maximum then seeds the
  // scalar tail.
  float32x4_t acc = vdupq_n_f32(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) acc = vmaxq_f32(acc, vld1q_f32(x + i));
  return scalar::Max(x, i, n, vmaxvq_f32(acc));
}

// Overwrites x with exp(x − shift) and returns the sum. When shift is the row maximum from Max,
// every exponent is at most 0.
float ExpSum(float* x, int64_t n, float shift) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const float32x4_t e = Exp(vsubq_f32(vld1q_f32(x + i), vdupq_n_f32(shift)));
    vst1q_f32(x + i, e);
    acc = vaddq_f32(acc, e);
  }
  return scalar::ExpSum(x, i, n, shift, vaddvq_f32(acc));
}

void ScaleAdd(const float* x, float s, const float* add, int64_t n, float* y) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    float32x4_t v = vmulq_n_f32(vld1q_f32(x + i), s);
    // add may be null; the test repeats on each iteration, but it has the same outcome for all of
    // them.
    if (add != nullptr) v = vaddq_f32(v, vld1q_f32(add + i));
    vst1q_f32(y + i, v);
  }
  scalar::ScaleAdd(x, s, add, i, n, y);
}

// Rotates each pair (v[i], v[i+h]) for i < h = d/2, using cos and sin at both i and i+h. For d =
// 10, h = 5: the vector loop handles i 0..3 and the scalar loop handles i = 4.
void Rope(float* v, const float* cos, const float* sin, int64_t d) {
  const int64_t h = d / 2;
  int64_t i = 0;
  for (; i + kLanes <= h; i += kLanes) {
    const float32x4_t a = vld1q_f32(v + i);
    const float32x4_t b = vld1q_f32(v + h + i);
    // Both results come from a and b as loaded before either store, so the in-place update never
    // reads a half that has already been rotated.
    vst1q_f32(v + i, vfmsq_f32(vmulq_f32(a, vld1q_f32(cos + i)), b, vld1q_f32(sin + i)));
    vst1q_f32(v + h + i,
              vfmaq_f32(vmulq_f32(b, vld1q_f32(cos + h + i)), a, vld1q_f32(sin + h + i)));
  }
  scalar::Rope(v, cos, sin, i, d);
}

// Four rows at a time: each 4 x 4 block turns with two rounds of transposing pairs. A lambda,
// so that the loops it is passed to inline it.
constexpr auto TurnBlock = [](const float32x4_t* r, float* out) {
  // vtrnq gives a.val[0] = {r0[0], r1[0], r0[2], r1[2]} and a.val[1] = {r0[1], r1[1], r0[3],
  // r1[3]}; joining halves with b's gives column j of the block at out + j·kPanel.
  const float32x4x2_t a = vtrnq_f32(r[0], r[1]);
  const float32x4x2_t b = vtrnq_f32(r[2], r[3]);
  vst1q_f32(out, vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0])));
  vst1q_f32(out + kPanel, vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1])));
  vst1q_f32(out + 2 * kPanel, vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0])));
  vst1q_f32(out + 3 * kPanel, vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1])));
};

void ToPanel(const float* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  ToPanelBlocks<kLanes, float32x4_t>(
      rows, ld, n, d, panel, [](const float* p) { return vld1q_f32(p); },
      [] { return vdupq_n_f32(0.0f); }, TurnBlock);
}

void F16ToPanel(const uint16_t* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  // Uses the same block driver as ToPanel; only the load differs, widening four halves to floats.
  ToPanelBlocks<kLanes, float32x4_t>(
      rows, ld, n, d, panel,
      [](const uint16_t* p) { return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p))); },
      [] { return vdupq_n_f32(0.0f); }, TurnBlock);
}

void F16ToF32(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    vst1q_f32(y + i, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(x + i))));
  scalar::HalfToFloat(x, y, i, n);
}

void F32ToF16(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    float32x4_t v = vld1q_f32(x + i);
    // NaN fails the comparison and takes the lowest value, as in the scalar form.
    v = vbslq_f32(vcgtq_f32(v, vdupq_n_f32(-kHalfMax)), v, vdupq_n_f32(-kHalfMax));
    // The upper clamp comes after the lower one, so values above kHalfMax, +infinity included,
    // become kHalfMax rather than converting to infinity.
    v = vminq_f32(v, vdupq_n_f32(kHalfMax));
    vst1_u16(y + i, vreinterpret_u16_f16(vcvt_f16_f32(v)));
  }
  scalar::FloatToHalf(x, y, i, n);
}

// Subtracts in 32-bit integers and converts only the difference, as scalar::IntToFloat does.
float32x4_t Dequantize(int32x4_t q, float scale, int32_t zero_point) {
  return vmulq_n_f32(vcvtq_f32_s32(vsubq_s32(q, vdupq_n_s32(zero_point))), scale);
}

void I8ToF32(const int8_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  int64_t i = 0;
  // Eight bytes per iteration are widened to two int32 vectors.
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    const int16x8_t q = vmovl_s8(vld1_s8(x + i));
    vst1q_f32(y + i, Dequantize(vmovl_s16(vget_low_s16(q)), scale, zero_point));
    vst1q_f32(y + i + kLanes, Dequantize(vmovl_s16(vget_high_s16(q)), scale, zero_point));
  }
  scalar::IntToFloat(x, y, i, n, scale, zero_point);
}

void I16ToF32(const int16_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    vst1q_f32(y + i, Dequantize(vmovl_s16(vld1_s16(x + i)), scale, zero_point));
  }
  scalar::IntToFloat(x, y, i, n, scale, zero_point);
}

// round_half_even(x / scale) + zero_point within [lo, hi], as 32-bit integers.
int32x4_t Quantize(const float* x, float scale, int32_t zero_point, float lo, float hi) {
  // vrndnq rounds to nearest, ties to even.
  float32x4_t q = vrndnq_f32(vdivq_f32(vld1q_f32(x), vdupq_n_f32(scale)));
  q = vaddq_f32(q, vdupq_n_f32(static_cast<float>(zero_point)));
  // The greater-than test sends NaN to lo, as scalar::Quantize does; the hi clamp follows.
  q = vbslq_f32(vcgtq_f32(q, vdupq_n_f32(lo)), q, vdupq_n_f32(lo));
  // vcvtq truncates, but the value is already integral and in range.
  return vcvtq_s32_f32(vminq_f32(q, vdupq_n_f32(hi)));
}

// The lanes are within the target's range already, so narrowing keeps their values.
void F32ToI8(const float* x, int8_t* y, int64_t n, float scale, int32_t zero_point) {
  int64_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    const int16x4_t low = vmovn_s32(Quantize(x + i, scale, zero_point, -128.0f, 127.0f));
    const int16x4_t high = vmovn_s32(Quantize(x + i + kLanes, scale, zero_point, -128.0f, 127.0f));
    // Narrowing twice, 32 to 16 to 8 bits, yields eight bytes per store.
    vst1_s8(y + i, vmovn_s16(vcombine_s16(low, high)));
  }
  scalar::FloatToInt(x, y, i, n, scale, zero_point);
}

void F32ToI16(const float* x, int16_t* y, int64_t n, float scale, int32_t zero_point) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    vst1_s16(y + i, vmovn_s32(Quantize(x + i, scale, zero_point, -32768.0f, 32767.0f)));
  }
  scalar::FloatToInt(x, y, i, n, scale, zero_point);
}

constexpr KernelTable kTable = ZR_KERNEL_TABLE(Isa::kNeon, &MatMulPanels<NeonOps>);

}  // namespace

// select.cpp returns this table only in AArch64 builds.
const KernelTable& NeonTable() { return kTable; }

}  // namespace zr::kernels
