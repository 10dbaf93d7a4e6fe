// Compute kernels of the host executors: matrix products on weights stored in column panels,
// and the row operations of a transformer (norms, activations, softmax pieces, rotary
// positions, element-type conversions). Each instruction set has its own translation unit,
// compiled with its own flags; one table per instruction set, chosen at run time from the CPU's
// features (cpu_features.h).
//
// Every kernel works on the range it is given on the calling thread; executors spread ranges
// over the runtime's shared pool. Kernels keep no state and may run concurrently on disjoint
// outputs.
#pragma once

#include <cstdint>

#include "dnn/pack_format.h"

namespace zr::kernels {

enum class Isa : int32_t { kGeneric, kAvx2, kAvx512, kAvx512Vnni, kAmx, kNeon };

// Columns per panel of a matrix-product operand (see Panels).
inline constexpr int64_t kPanel = 32;

// Up to this many rows (decode), a product streams each panel once for all of them; more rows
// take the blocked road.
inline constexpr int64_t kMaxStreamedRows = 4;

// Inputs per block of a row that the integer units quantise with a scale of its own.
inline constexpr int64_t kQuantBlock = 256;

// Rows of x quantised to 16 bits by a table's quantize_rows, for the blocked road of the units
// that multiply int8 panels with integers: block b of row r at values[(b * m + r) * kQuantBlock]
// (its min(kQuantBlock, k - b * kQuantBlock) values, and a zero after an odd count), its scale
// at scales[b * m + r].
struct QuantizedRows {
  const int16_t* values = nullptr;
  const float* scales = nullptr;
  // Distinct for every quantisation (0: none given), so that a unit may keep what it derives
  // from the rows of one quantisation for the other products and ranges that read them.
  uint64_t id = 0;
};

// The element types a panel operand may hold.
inline constexpr int32_t kWeightF32 = pack::kFloat32;
inline constexpr int32_t kWeightF16 = pack::kFloat16;
inline constexpr int32_t kWeightI8 = pack::kInt8;

// The right-hand operand B[k][n] of y = x · B, stored as column panels of kPanel columns:
// element (k, n) lies at data + (n / kPanel) * panel_stride + k * k_stride + n % kPanel
// (in elements of `type`). Weights are stored this way by the pack builder (panel_stride =
// K * kPanel, k_stride = kPanel), so that both a single row and a block of rows stream them.
// Every panel holds kPanel readable columns, also the last one.
struct Panels {
  const void* data = nullptr;
  int32_t type = kWeightF32;
  int64_t panel_stride = 0;
  int64_t k_stride = 0;
};

// y[m][n] (=|+=) (sum_k x[m][k] * B[k][n]) * col_scale[n] + bias[n].
struct MatMulArgs {
  const float* x = nullptr;
  int64_t ldx = 0;  // elements between rows of x
  int64_t m = 0;
  int64_t k = 0;
  Panels b;
  int64_t n = 0;                     // valid columns; columns past n are never written
  const float* col_scale = nullptr;  // per column, or null for 1
  const float* bias = nullptr;       // per column, or null for 0
  float* y = nullptr;
  int64_t ldy = 0;
  bool accumulate = false;  // add to y instead of overwriting it
  // x already quantised by the table's quantize_rows (m rows of k, ldx as above), or null: a
  // unit that multiplies int8 panels from 16-bit rows then reads these instead of quantising x
  // again. Several products of the same rows, and the threads that share out one product's
  // panels, then quantise them once.
  QuantizedRows quantized;
};

struct KernelTable {
  Isa isa;
  // Columns [p_begin * kPanel, min(n, p_end * kPanel)) of every row of y.
  void (*matmul)(const MatMulArgs& args, int64_t p_begin, int64_t p_end);
  // y = x / sqrt(mean(x^2) + eps) * w.
  void (*rms_norm)(const float* x, const float* w, int64_t n, float eps, float* y);
  // y = (x - mean(x)) / sqrt(mean((x - mean(x))^2) + eps) * w + b.
  void (*layer_norm)(const float* x, const float* w, const float* b, int64_t n, float eps,
                     float* y);
  // y = silu(gate) * up, silu(g) = g / (1 + exp(-g)); y may be gate or up.
  void (*swiglu)(const float* gate, const float* up, int64_t n, float* y);
  // y = x / 2 * (1 + erf(x / sqrt(2))); y may be x.
  void (*gelu)(const float* x, int64_t n, float* y);
  float (*max)(const float* x, int64_t n);  // -inf for n = 0
  // x[i] = exp(x[i] - shift); returns the sum of the new values.
  float (*exp_sum)(float* x, int64_t n, float shift);
  // y[i] = x[i] * s + add[i] (add may be null for 0); y may be x.
  void (*scale_add)(const float* x, float s, const float* add, int64_t n, float* y);
  // Rotary positions on one head of d values (d even), halves rotated against each other:
  // v[i] = v[i] * cos[i] - v[i + d/2] * sin[i], v[i + d/2] = v[i + d/2] * cos[i + d/2] +
  // v[i] * sin[i + d/2], for i < d/2.
  void (*rope)(float* v, const float* cos, const float* sin, int64_t d);
  // One column panel from n <= kPanel rows of d values, ld apart: panel[i * kPanel + j] =
  // rows[j * ld + i]; the columns from n on are zero. (Attention's keys arrive as rows.)
  void (*to_panel)(const float* rows, int64_t ld, int64_t n, int64_t d, float* panel);
  // The same from float16 rows, converted on the way (attention's keys read where a float16
  // cache stores them).
  void (*f16_to_panel)(const uint16_t* rows, int64_t ld, int64_t n, int64_t d, float* panel);
  void (*f16_to_f32)(const uint16_t* x, float* y, int64_t n);
  // Round to nearest even; values beyond the half range saturate to +-65504, NaN to -65504.
  void (*f32_to_f16)(const float* x, uint16_t* y, int64_t n);
  // y = (x - zero_point) * scale.
  void (*i8_to_f32)(const int8_t* x, float* y, int64_t n, float scale, int32_t zero_point);
  void (*i16_to_f32)(const int16_t* x, float* y, int64_t n, float scale, int32_t zero_point);
  // y = saturate(round_half_even(x / scale) + zero_point); NaN becomes the lowest value.
  void (*f32_to_i8)(const float* x, int8_t* y, int64_t n, float scale, int32_t zero_point);
  void (*f32_to_i16)(const float* x, int16_t* y, int64_t n, float scale, int32_t zero_point);
  // scores[i * lds + j] = sum_t q[i * ldq + t] * keys[j * ld + t] for i < m, j < n, t < d: queries
  // against float16 key rows where a cache stores them, turned into panels only in registers (a
  // decode step reads each key once, so a panel written out would be read once too). Null in
  // units where the panel road (f16_to_panel, then matmul) is as fast.
  void (*f16_row_scores)(const float* q, int64_t ldq, int64_t m, const uint16_t* keys, int64_t ld,
                         int64_t n, int64_t d, float* scores, int64_t lds) = nullptr;
  // Rows [r0, r1) of the m rows of x (k inputs, ldx apart) quantised into values and scales
  // (QuantizedRows' layout: QuantizedValueCount and QuantizedScaleCount elements), for products of
  // more than kMaxStreamedRows rows against int8 panels. Null in units that multiply floats.
  void (*quantize_rows)(const float* x, int64_t ldx, int64_t m, int64_t k, int64_t r0, int64_t r1,
                        int16_t* values, float* scales) = nullptr;
};

inline int64_t QuantizedBlocks(int64_t k) { return (k + kQuantBlock - 1) / kQuantBlock; }
inline int64_t QuantizedValueCount(int64_t m, int64_t k) {
  return QuantizedBlocks(k) * m * kQuantBlock;
}
inline int64_t QuantizedScaleCount(int64_t m, int64_t k) { return QuantizedBlocks(k) * m; }

// The best table this CPU runs, chosen once. ZR_HOST_ISA (generic, avx2, avx512, avx512vnni, amx,
// neon) picks a lower one, for tests and comparisons (avx512vnni hides the AMX unit); an unknown
// or unsupported value is ignored with a warning.
const KernelTable& Active();

// The table of one instruction set, or null when this build or this CPU lacks it.
const KernelTable* ForIsa(Isa isa);

const char* IsaName(Isa isa);

}  // namespace zr::kernels
