// A weight matrix as the kinds multiply with it: W[n][k] (y = W x) stored in the pack as column
// panels of W^T (dnn/transformer_format.h), with its int8 scales and its bias; and the kernel
// arguments of a product with it.
#pragma once

#include <cstdint>

#include "kernels/kernels.h"

namespace zr::host::kinds {

struct Matrix {
  kernels::Panels panels;
  int64_t n = 0;
  int64_t k = 0;
  const float* scale = nullptr;  // int8: per output feature
  const float* bias = nullptr;
};

// The matrix from panel p0 on: its columns p0 * kPanel onwards.
Matrix PanelsFrom(const Matrix& w, int64_t p0);

// The matrix-product arguments of x (m rows) times w, into y.
kernels::MatMulArgs ProductArgs(const Matrix& w, const float* x, int64_t ldx, int64_t m, float* y,
                                int64_t ldy, bool accumulate);

inline int64_t PanelCount(const Matrix& w) { return (w.n + kernels::kPanel - 1) / kernels::kPanel; }

}  // namespace zr::host::kinds
