/*
 * Cuts a packed weight matrix from a given panel onwards, and gathers the kernel arguments of a
 * product with a matrix.
 */
#include "dnn/kinds/common/matrix.h"

namespace zr::host::kinds {

Matrix PanelsFrom(const Matrix& w, int64_t p0) {
  const int64_t c0 = p0 * kernels::kPanel;
  // Panels are panel_stride elements of the stored type apart, so the pointer is offset as that
  // type, and any other type is taken as float; n, scale and bias then shift by c0 columns.
  const int64_t skip = p0 * w.panels.panel_stride;
  Matrix m = w;
  switch (w.panels.type) {
    case kernels::kWeightF16:
      m.panels.data = static_cast<const uint16_t*>(w.panels.data) + skip;
      break;
    case kernels::kWeightI8:
      m.panels.data = static_cast<const int8_t*>(w.panels.data) + skip;
      break;
    default: m.panels.data = static_cast<const float*>(w.panels.data) + skip;
  }
  m.n = w.n - c0;
  if (w.scale != nullptr) m.scale = w.scale + c0;
  if (w.bias != nullptr) m.bias = w.bias + c0;
  return m;
}

kernels::MatMulArgs ProductArgs(const Matrix& w, const float* x, int64_t ldx, int64_t m, float* y,
                                int64_t ldy, bool accumulate) {
  kernels::MatMulArgs a;
  a.x = x;
  a.ldx = ldx;
  a.m = m;
  a.k = w.k;
  a.b = w.panels;
  a.n = w.n;
  a.col_scale = w.scale;
  a.bias = w.bias;
  a.y = y;
  a.ldy = ldy;
  a.accumulate = accumulate;
  return a;
}

}  // namespace zr::host::kinds
