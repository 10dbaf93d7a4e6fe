// The portable kernels: plain loops in the order the definitions read, compiled for the target's
// baseline. They are the reference the vector units are tested against.
#include <cmath>

#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"
#include "kernels/scalar_ops.h"

namespace zr::kernels {
namespace {

// Operations that the blocked driver MatMulPanels is built on for this unit: a row tile of 4 and
// an empty Gemv together with kGemvRows of 0.
struct GenericOps {
  static constexpr int64_t kRowBlock = 4;
  static constexpr int64_t kGemvRows = 0;
  static constexpr bool kTilesReadStored = false;

  static void Gemv(const MatMulArgs&, int64_t, float*) {}

  // Writes kn rows of panel p, from input row k0 on, as floats kPanel apart. Float16 goes through
  // HalfToFloat, and any other type is read as int8 with scale 1 and zero point 0, so each weight
  // keeps its integer value and the column scales come in through the epilogue.
  static void ConvertBlock(const Panels& b, int64_t p, int64_t k0, int64_t kn, float* out) {
    for (int64_t k = 0; k < kn; ++k) {
      float* row = out + k * kPanel;
      if (b.type == kWeightF16) {
        scalar::HalfToFloat(PanelAt<uint16_t>(b, p, k0 + k), row, 0, kPanel);
      } else {
        scalar::IntToFloat(PanelAt<int8_t>(b, p, k0 + k), row, 0, kPanel, 1.0f, 0);
      }
    }
  }

  // Sums every one of the kPanel columns but writes only the first e.cols, scaled, then biased,
  // then added to y when e.load. With e.cols = 5, columns 5 to 31 of y stay as they were.
  static void Tile(int64_t rows, const float* x, int64_t ldx, const float* b, int64_t ldb,
                   int64_t kn, float* y, int64_t ldy, const Epilogue& e) {
    for (int64_t r = 0; r < rows; ++r) {
      float sum[kPanel] = {};
      for (int64_t k = 0; k < kn; ++k) {
        const float xv = x[r * ldx + k];
        for (int64_t c = 0; c < kPanel; ++c) sum[c] += xv * b[k * ldb + c];
      }
      float* out = y + r * ldy;
      for (int64_t c = 0; c < e.cols; ++c) {
        const float scaled = sum[c] * (e.scale != nullptr ? e.scale[c] : 1.0f) +
                             (e.bias != nullptr ? e.bias[c] : 0.0f);
        out[c] = e.load ? out[c] + scaled : scaled;
      }
    }
  }
};

// The sum of squares is taken here and scalar::RmsNorm finishes the row from it.
void RmsNorm(const float* x, const float* w, int64_t n, float eps, float* y) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += x[i] * x[i];
  scalar::RmsNorm(x, w, n, eps, y, sum);
}

// Two passes: the mean first, then the squared deviations from it, so the variance never comes
// from a difference of large sums. For x = {1, 3}: mean 2, squares 2, and the factor handed on is
// 1 / sqrt(1 + eps).
void LayerNorm(const float* x, const float* w, const float* b, int64_t n, float eps, float* y) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (int64_t i = 0; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
  scalar::LayerNorm(x, w, b, 0, n, mean, 1.0f / std::sqrt(squares / static_cast<float>(n) + eps),
                    y);
}

void Swiglu(const float* gate, const float* up, int64_t n, float* y) {
  scalar::Swiglu(gate, up, 0, n, y);
}

void Gelu(const float* x, int64_t n, float* y) { scalar::Gelu(x, 0, n, y); }

// Starting from -infinity makes n = 0 return -infinity.
float Max(const float* x, int64_t n) {
  return scalar::Max(x, 0, n, -std::numeric_limits<float>::infinity());
}

float ExpSum(float* x, int64_t n, float shift) { return scalar::ExpSum(x, 0, n, shift, 0.0f); }

void ScaleAdd(const float* x, float s, const float* add, int64_t n, float* y) {
  scalar::ScaleAdd(x, s, add, 0, n, y);
}

void Rope(float* v, const float* cos, const float* sin, int64_t d) {
  scalar::Rope(v, cos, sin, 0, d);
}

void ToPanel(const float* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  scalar::ToPanel(rows, ld, n, 0, d, panel);
}

void F16ToPanel(const uint16_t* rows, int64_t ld, int64_t n, int64_t d, float* panel) {
  scalar::ToPanel(rows, ld, n, 0, d, panel);
}

void F16ToF32(const uint16_t* x, float* y, int64_t n) { scalar::HalfToFloat(x, y, 0, n); }
void F32ToF16(const float* x, uint16_t* y, int64_t n) { scalar::FloatToHalf(x, y, 0, n); }

void I8ToF32(const int8_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  scalar::IntToFloat(x, y, 0, n, scale, zero_point);
}
void I16ToF32(const int16_t* x, float* y, int64_t n, float scale, int32_t zero_point) {
  scalar::IntToFloat(x, y, 0, n, scale, zero_point);
}
void F32ToI8(const float* x, int8_t* y, int64_t n, float scale, int32_t zero_point) {
  scalar::FloatToInt(x, y, 0, n, scale, zero_point);
}
void F32ToI16(const float* x, int16_t* y, int64_t n, float scale, int32_t zero_point) {
  scalar::FloatToInt(x, y, 0, n, scale, zero_point);
}

// Names this namespace's row kernels in the table's order; f16_row_scores and quantize_rows keep
// their null defaults.
constexpr KernelTable kTable = ZR_KERNEL_TABLE(Isa::kGeneric, &MatMulPanels<GenericOps>);

}  // namespace

const KernelTable& GenericTable() { return kTable; }

}  // namespace zr::kernels
