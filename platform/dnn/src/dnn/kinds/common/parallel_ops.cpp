#include "dnn/kinds/common/parallel_ops.h"

#include <algorithm>
#include <atomic>

#include "host/host_api.h"

namespace zr::host::kinds {

bool QuantizeShared(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                    int64_t k, kernels::QuantizedRows* out) {
  *out = {};
  if (kt.quantize_rows == nullptr || m <= kernels::kMaxStreamedRows) return true;
  thread_local std::vector<int16_t> values;
  thread_local std::vector<float> scales;
  values.resize(static_cast<size_t>(kernels::QuantizedValueCount(m, k)));
  scales.resize(static_cast<size_t>(kernels::QuantizedScaleCount(m, k)));
  // The buffers by address: inside the ranges, the names would be each pool thread's own.
  int16_t* const value_data = values.data();
  float* const scale_data = scales.data();
  // A few rows per range: each row's blocks are a pass over its inputs.
  constexpr int64_t kRowsPerRange = 8;
  if (!ParallelRows(m, kRowsPerRange, [&](int64_t r0, int64_t r1) {
        kt.quantize_rows(x, ldx, m, k, r0, r1, value_data, scale_data);
      })) {
    return false;
  }
  static std::atomic<uint64_t> quantisations{0};
  *out = {value_data, scale_data, quantisations.fetch_add(1) + 1};
  return true;
}

void UseShared(const kernels::QuantizedRows& rows, int64_t k, kernels::MatMulArgs* a) {
  if (rows.values != nullptr && a->b.type == kernels::kWeightI8 && a->k == k) a->quantized = rows;
}

namespace {

// The inputs of the first product against int8 weights, which the products' shared rows cover;
// 0 when there is none.
int64_t SharedInputs(const std::vector<kernels::MatMulArgs>& args) {
  for (const kernels::MatMulArgs& a : args) {
    if (a.b.type == kernels::kWeightI8) return a.k;
  }
  return 0;
}

}  // namespace

bool MatMuls(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
             const std::vector<Product>& products) {
  std::vector<kernels::MatMulArgs> args;
  std::vector<int64_t> first_panel;  // of each product in the joint range
  int64_t total = 0;
  for (const Product& p : products) {
    args.push_back(ProductArgs(*p.w, x, ldx, m, p.y, p.ldy, p.accumulate));
    first_panel.push_back(total);
    total += PanelCount(*p.w);
  }
  if (const int64_t k = SharedInputs(args); k > 0) {
    kernels::QuantizedRows rows;
    if (!QuantizeShared(kt, x, ldx, m, k, &rows)) return false;
    for (kernels::MatMulArgs& a : args) UseShared(rows, k, &a);
  }
  return ParallelFor(static_cast<size_t>(total), 1, [&](size_t begin, size_t end) {
    for (size_t i = 0; i < args.size(); ++i) {
      const int64_t lo = std::max<int64_t>(static_cast<int64_t>(begin), first_panel[i]);
      const int64_t hi =
          std::min<int64_t>(static_cast<int64_t>(end), first_panel[i] + PanelCount(*products[i].w));
      if (lo < hi) kt.matmul(args[i], lo - first_panel[i], hi - first_panel[i]);
    }
  });
}

bool ParallelRows(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  return ParallelFor(static_cast<size_t>(n), static_cast<size_t>(grain), [&](size_t b, size_t e) {
    fn(static_cast<int64_t>(b), static_cast<int64_t>(e));
  });
}

bool GatedProduct(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                  const Matrix& gate, const Matrix& up, float* gate_scratch, float* h) {
  const int64_t f = gate.n;
  kernels::MatMulArgs g = ProductArgs(gate, x, ldx, m, gate_scratch, f, false);
  kernels::MatMulArgs u = ProductArgs(up, x, ldx, m, h, f, false);
  if (const int64_t k = SharedInputs({g, u}); k > 0) {
    kernels::QuantizedRows rows;
    if (!QuantizeShared(kt, x, ldx, m, k, &rows)) return false;
    UseShared(rows, k, &g);
    UseShared(rows, k, &u);
  }
  return ParallelFor(static_cast<size_t>(PanelCount(gate)), 1, [&](size_t begin, size_t end) {
    const auto p0 = static_cast<int64_t>(begin);
    const auto p1 = static_cast<int64_t>(end);
    kt.matmul(g, p0, p1);
    kt.matmul(u, p0, p1);
    const int64_t c0 = p0 * kernels::kPanel;
    const int64_t c1 = std::min(f, p1 * kernels::kPanel);
    for (int64_t r = 0; r < m; ++r) {
      kt.swiglu(gate_scratch + r * f + c0, h + r * f + c0, c1 - c0, h + r * f + c0);
    }
  });
}

bool GeluProduct(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                 const Matrix& up, float* h) {
  const int64_t n = up.n;
  kernels::MatMulArgs u = ProductArgs(up, x, ldx, m, h, n, false);
  if (u.b.type == kernels::kWeightI8) {
    kernels::QuantizedRows rows;
    if (!QuantizeShared(kt, x, ldx, m, u.k, &rows)) return false;
    UseShared(rows, u.k, &u);
  }
  return ParallelFor(static_cast<size_t>(PanelCount(up)), 1, [&](size_t begin, size_t end) {
    const auto p0 = static_cast<int64_t>(begin);
    const auto p1 = static_cast<int64_t>(end);
    kt.matmul(u, p0, p1);
    const int64_t c0 = p0 * kernels::kPanel;
    const int64_t c1 = std::min(n, p1 * kernels::kPanel);
    for (int64_t r = 0; r < m; ++r) kt.gelu(h + r * n + c0, c1 - c0, h + r * n + c0);
  });
}

}  // namespace zr::host::kinds
