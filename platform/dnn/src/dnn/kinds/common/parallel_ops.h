// The kinds' work spread over the runtime's shared pool: several matrix products at once (the
// panels of all of them form one range, so that a small product does not run alone), rows of a
// row-wise operation, and the feed-forward products with their activations fused per panel.
//
// Threads: called on the thread running a model; each returns when all ranges are done. false
// means a range failed (the pool caught an exception), and the run must fail.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

// y (ldy elements per row) = x (m rows of ldx) times the matrix, plus its bias; accumulate adds
// to y (a residual).
struct Product {
  const Matrix* w;
  float* y;
  int64_t ldy;
  bool accumulate = false;
};

bool MatMuls(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
             const std::vector<Product>& products);

// The rows of the products against int8 weights quantised once, shared out over the pool, and
// given to each of them that reads the same rows (MatMulArgs::quantized), where the kernels
// multiply such products from 16-bit rows and the rows take the blocked road; otherwise nothing
// changes. The rows are held in the calling thread's buffers until its next call. False when the
// pool failed.
bool QuantizeShared(const kernels::KernelTable& kt,
                    const std::vector<kernels::MatMulArgs*>& products);

// fn(begin, end) over [0, n) in ranges of at least `grain`.
bool ParallelRows(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// h[m][ffn] = silu(x gate) * (x up), computed panel by panel; gate_scratch holds m * ffn values.
bool GatedProduct(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                  const Matrix& gate, const Matrix& up, float* gate_scratch, float* h);

// h[m][n] = gelu(x up + bias), computed panel by panel.
bool GeluProduct(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                 const Matrix& up, float* h);

}  // namespace zr::host::kinds
