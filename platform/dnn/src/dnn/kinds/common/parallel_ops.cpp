/*
 * Spreads matrix products and row-wise loops over the shared pool through ParallelFor. The product
 * entry points build kernel arguments with ProductArgs, then call QuantizeShared so that int8
 * products reading the same rows share one quantisation, then run kt.matmul over ranges of panels.
 * The fused feed-forward helpers apply their activation to each range's columns as soon as that
 * range's product is written. A failed quantisation or pool range makes each of them return false
 * at once.
 */
#include "dnn/kinds/common/parallel_ops.h"

#include <algorithm>
#include <atomic>

#include "host/host_api.h"

namespace zr::host::kinds {

bool QuantizeShared(const kernels::KernelTable& kt,
                    const std::vector<kernels::MatMulArgs*>& products) {
  // The rows are those of the first product against int8 weights; the others of its inputs read
  // them too.
  const auto first = std::find_if(products.begin(), products.end(),
                                  [](const auto* a) { return a->b.type == kernels::kWeightI8; });
  // No int8 product: there is nothing to quantise, and every product keeps its float rows.
  if (first == products.end()) return true;
  const kernels::MatMulArgs& lead = **first;
  // Without a quantize kernel, or with at most kMaxStreamedRows rows, the products stay
  // unquantised and the kernels read x directly.
  if (kt.quantize_rows == nullptr || lead.m <= kernels::kMaxStreamedRows) return true;
  // thread_local: callers on different threads never share these buffers, and resize reuses their
  // memory from call to call.
  thread_local std::vector<int16_t> values;
  thread_local std::vector<float> scales;
  values.resize(static_cast<size_t>(kernels::QuantizedValueCount(lead.m, lead.k)));
  scales.resize(static_cast<size_t>(kernels::QuantizedScaleCount(lead.m, lead.k)));
  // The buffers by address: inside the ranges, the names would be each pool thread's own.
  int16_t* const value_data = values.data();
  float* const scale_data = scales.data();
  // A few rows per range: each row's blocks are a pass over its inputs.
  constexpr int64_t kRowsPerRange = 8;
  if (!ParallelRows(lead.m, kRowsPerRange, [&](int64_t r0, int64_t r1) {
        kt.quantize_rows(lead.x, lead.ldx, lead.m, lead.k, r0, r1, value_data, scale_data);
      })) {
    return false;
  }
  static std::atomic<uint64_t> quantisations{0};
  // Each quantisation gets a fresh number from a process-wide counter; the first is 1.
  const kernels::QuantizedRows rows{value_data, scale_data, quantisations.fetch_add(1) + 1};
  for (kernels::MatMulArgs* a : products) {
    // Only products reading exactly the lead's rows (same pointer, stride, row count and depth)
    // take its values; any other keeps its own quantized field.
    if (a->b.type == kernels::kWeightI8 && a->x == lead.x && a->ldx == lead.ldx && a->m == lead.m &&
        a->k == lead.k) {
      a->quantized = rows;
    }
  }
  return true;
}

bool MatMuls(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
             const std::vector<Product>& products) {
  std::vector<kernels::MatMulArgs> args;
  // All products' panels are numbered in one range: products of 3 and 2 panels give first_panel
  // {0, 3} and total 5.
  std::vector<int64_t> first_panel;  // of each product in the joint range
  int64_t total = 0;
  for (const Product& p : products) {
    args.push_back(ProductArgs(*p.w, x, ldx, m, p.y, p.ldy, p.accumulate));
    first_panel.push_back(total);
    total += PanelCount(*p.w);
  }
  std::vector<kernels::MatMulArgs*> shared;
  for (kernels::MatMulArgs& a : args) shared.push_back(&a);
  if (!QuantizeShared(kt, shared)) return false;
  return ParallelFor(static_cast<size_t>(total), 1, [&](size_t begin, size_t end) {
    for (size_t i = 0; i < args.size(); ++i) {
      // Each pool range is clipped to each product's panels and moved to local indices: range [2,
      // 4) gives product 0 panels [2, 3) and product 1 panels [0, 1).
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
  if (!QuantizeShared(kt, {&g, &u})) return false;
  // Ranges run over gate's panels and apply to up too, so both must have the same panel count; one
  // range then covers the same columns of both.
  return ParallelFor(static_cast<size_t>(PanelCount(gate)), 1, [&](size_t begin, size_t end) {
    const auto p0 = static_cast<int64_t>(begin);
    const auto p1 = static_cast<int64_t>(end);
    kt.matmul(g, p0, p1);
    kt.matmul(u, p0, p1);
    const int64_t c0 = p0 * kernels::kPanel;
    // The last panel may be partial, so c1 is clipped to f.
    const int64_t c1 = std::min(f, p1 * kernels::kPanel);
    for (int64_t r = 0; r < m; ++r) {
      // swiglu writes over the up values in h, leaving h as the activations and gate_scratch as
      // the bare gate product.
      kt.swiglu(gate_scratch + r * f + c0, h + r * f + c0, c1 - c0, h + r * f + c0);
    }
  });
}

bool GeluProduct(const kernels::KernelTable& kt, const float* x, int64_t ldx, int64_t m,
                 const Matrix& up, float* h) {
  const int64_t n = up.n;
  kernels::MatMulArgs u = ProductArgs(up, x, ldx, m, h, n, false);
  if (!QuantizeShared(kt, {&u})) return false;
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
