#include "dnn/kinds/common/transformer_block.h"

#include <algorithm>

#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/transformer_format.h"

namespace zr::host::kinds {
namespace {

namespace fmtt = zr::pack::transformer;

// Values of one row-wise pass per range of the shared pool, at least.
constexpr int64_t kRowWork = 16384;

size_t Size(int64_t rows, int64_t cols) { return static_cast<size_t>(rows * cols); }

}  // namespace

BlockWeights ReadBlockWeights(const WeightTable& weights, int64_t layer, const BlockShape& shape,
                              const BlockBiases& biases) {
  const AttentionShape& a = shape.attention;
  const int64_t e = shape.hidden, qd = a.heads * a.head_dim, kvd = a.kv_heads * a.head_dim;
  auto name = [layer](const char* role) { return fmtt::LayerWeight(layer, role); };
  BlockWeights w;
  w.attn_norm = weights.Vector(name(fmtt::kAttnNorm), e);
  w.q = weights.Panels(name(fmtt::kAttnQ), qd, e, biases.qkv);
  w.k = weights.Panels(name(fmtt::kAttnK), kvd, e, biases.qkv);
  w.v = weights.Panels(name(fmtt::kAttnV), kvd, e, biases.qkv);
  w.o = weights.Panels(name(fmtt::kAttnOutput), e, qd, biases.output);
  w.ffn_norm = weights.Vector(name(fmtt::kFfnNorm), e);
  w.gate = weights.Panels(name(fmtt::kFfnGate), shape.ffn, e, false);
  w.up = weights.Panels(name(fmtt::kFfnUp), shape.ffn, e, false);
  w.down = weights.Panels(name(fmtt::kFfnDown), e, shape.ffn, false);
  return w;
}

BlockScratch::BlockScratch(const BlockShape& s)
    : normed(Size(s.attention.rows, s.hidden)),
      q(Size(s.attention.rows, s.attention.heads * s.attention.head_dim)),
      attended(q.size()),
      gate(Size(s.attention.rows, s.ffn)),
      hidden(gate.size()) {}

bool NormRows(const kernels::KernelTable& kt, const float* x, int64_t rows, int64_t width,
              const float* weight, float eps, float* y) {
  return ParallelRows(rows, std::max<int64_t>(1, kRowWork / width), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) kt.rms_norm(x + r * width, weight, width, eps, y + r * width);
  });
}

bool RunBlock(const kernels::KernelTable& kt, const BlockShape& shape, const BlockWeights& weights,
              const BlockContext& context, float* x, float* keys, float* values,
              BlockScratch* scratch) {
  const AttentionShape& a = shape.attention;
  const int64_t rows = a.rows, e = shape.hidden, d = a.head_dim;
  const int64_t qd = a.heads * d, kvd = a.kv_heads * d;
  float* normed = scratch->normed.data();
  float* q = scratch->q.data();
  if (!NormRows(kt, x, rows, e, weights.attn_norm, shape.norm_eps, normed) ||
      !MatMuls(kt, normed, e, rows,
               {{&weights.q, q, qd}, {&weights.k, keys, kvd}, {&weights.v, values, kvd}})) {
    return false;
  }
  const bool rotated =
      ParallelRows(rows, std::max<int64_t>(1, kRowWork / (qd + kvd)), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const float* cos = context.cos + r * d;
          const float* sin = context.sin + r * d;
          for (int64_t h = 0; h < a.heads; ++h) kt.rope(q + r * qd + h * d, cos, sin, d);
          for (int64_t h = 0; h < a.kv_heads; ++h) kt.rope(keys + r * kvd + h * d, cos, sin, d);
        }
      });
  const AttentionArgs args{q,
                           keys,
                           values,
                           context.k_cache,
                           context.v_cache,
                           context.mask,
                           context.ranges,
                           scratch->attended.data()};
  return rotated && Attend(kt, a, args, &scratch->attention) &&
         MatMuls(kt, scratch->attended.data(), qd, rows, {{&weights.o, x, e, true}}) &&
         NormRows(kt, x, rows, e, weights.ffn_norm, shape.norm_eps, normed) &&
         GatedProduct(kt, normed, e, rows, weights.gate, weights.up, scratch->gate.data(),
                      scratch->hidden.data()) &&
         MatMuls(kt, scratch->hidden.data(), shape.ffn, rows, {{&weights.down, x, e, true}});
}

}  // namespace zr::host::kinds
