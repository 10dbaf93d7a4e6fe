/*
 * Runs one pre-norm transformer layer and loads its weights. RunBlock norms x into the scratch,
 * projects queries, keys and values in one joint MatMuls, rotates them, attends, adds the output
 * projection back into x, then norms again and adds the feed-forward output. Each step reads what
 * the one before it left in BlockScratch, so the order is fixed. ReadBlockWeights finds each
 * matrix by its per-layer name, and BlockScratch sizes the buffers from the shape.
 */
#include "dnn/kinds/common/transformer_block.h"

#include <algorithm>

#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/row_work.h"
#include "dnn/transformer_format.h"

namespace zr::host::kinds {
namespace {

namespace fmtt = zr::pack::transformer;

// Values of one row-wise pass per range of the shared pool, at least.

// Rotary positions on the queries and keys of every row.
bool Rotate(const kernels::KernelTable& kt, const AttentionShape& a, const BlockContext& context,
            float* q, float* keys) {
  const int64_t d = a.head_dim, qd = a.heads * d, kvd = a.kv_heads * d;
  // Each row rotates qd + kvd values: with qd 4096 and kvd 1024, RowGrain gives 16384 / 5120 = 3
  // rows per range.
  return ParallelRows(a.rows, RowGrain(qd + kvd), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // cos and sin hold head_dim values per row, shared by every query and key head of that row.
      const float* cos = context.cos + r * d;
      const float* sin = context.sin + r * d;
      for (int64_t h = 0; h < a.heads; ++h) kt.rope(q + r * qd + h * d, cos, sin, d);
      for (int64_t h = 0; h < a.kv_heads; ++h) kt.rope(keys + r * kvd + h * d, cos, sin, d);
    }
  });
}

// scratch->hidden = the feed-forward network's activations of the normed rows.
bool FeedForwardHidden(const kernels::KernelTable& kt, const BlockShape& shape,
                       const BlockWeights& w, BlockScratch* scratch) {
  const float* normed = scratch->normed.data();
  const int64_t rows = shape.attention.rows;
  if (shape.feed_forward == FeedForward::kGelu) {
    // GELU has no gate, so scratch->gate stays empty here.
    return GeluProduct(kt, normed, shape.hidden, rows, w.up, scratch->hidden.data());
  }
  return GatedProduct(kt, normed, shape.hidden, rows, w.gate, w.up, scratch->gate.data(),
                      scratch->hidden.data());
}

}  // namespace

Norm ReadNorm(const WeightTable& weights, const std::string& name, int64_t n, NormKind kind,
              float eps) {
  Norm norm{kind, eps, weights.Vector(name, n), nullptr};
  // Only LayerNorm has a bias, read under the name plus the bias suffix; RMSNorm leaves it null.
  if (kind == NormKind::kLayer) norm.bias = weights.Vector(name + fmtt::kBiasSuffix, n);
  return norm;
}

BlockWeights ReadBlockWeights(const WeightTable& weights, int64_t layer, const BlockShape& shape,
                              const BlockBiases& biases) {
  const AttentionShape& a = shape.attention;
  const int64_t e = shape.hidden, qd = a.heads * a.head_dim, kvd = a.kv_heads * a.head_dim;
  auto name = [layer](const char* role) { return fmtt::LayerWeight(layer, role); };
  auto norm = [&](const char* role) {
    return ReadNorm(weights, name(role), e, shape.norm, shape.norm_eps);
  };
  BlockWeights w;
  w.attn_norm = norm(fmtt::kAttnNorm);
  // Queries map E to heads * head_dim, keys and values to kv_heads * head_dim, and the output maps
  // qd back to E.
  w.q = weights.Panels(name(fmtt::kAttnQ), qd, e, biases.qkv);
  w.k = weights.Panels(name(fmtt::kAttnK), kvd, e, biases.qkv);
  w.v = weights.Panels(name(fmtt::kAttnV), kvd, e, biases.qkv);
  w.o = weights.Panels(name(fmtt::kAttnOutput), e, qd, biases.output);
  w.ffn_norm = norm(fmtt::kFfnNorm);
  // With GELU, gate stays a default Matrix.
  if (shape.feed_forward == FeedForward::kSwiGlu) {
    w.gate = weights.Panels(name(fmtt::kFfnGate), shape.ffn, e, biases.ffn);
  }
  w.up = weights.Panels(name(fmtt::kFfnUp), shape.ffn, e, biases.ffn);
  // biases.ffn governs gate, up and down alike.
  w.down = weights.Panels(name(fmtt::kFfnDown), e, shape.ffn, biases.ffn);
  return w;
}

// gate is empty for GELU, and attended has q's size because it holds the attention output per
// query head.
BlockScratch::BlockScratch(const BlockShape& s)
    : normed(Size(s.attention.rows, s.hidden)),
      q(Size(s.attention.rows, s.attention.heads * s.attention.head_dim)),
      attended(q.size()),
      gate(s.feed_forward == FeedForward::kSwiGlu ? Size(s.attention.rows, s.ffn) : 0),
      hidden(Size(s.attention.rows, s.ffn)) {}

bool NormRows(const kernels::KernelTable& kt, const Norm& norm, const float* x, int64_t rows,
              int64_t width, float* y) {
  return ParallelRows(rows, RowGrain(width), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // The norm kind is chosen per row, with the same weights for every row.
      if (norm.kind == NormKind::kLayer) {
        kt.layer_norm(x + r * width, norm.weight, norm.bias, width, norm.eps, y + r * width);
      } else {
        kt.rms_norm(x + r * width, norm.weight, width, norm.eps, y + r * width);
      }
    }
  });
}

bool RunBlock(const kernels::KernelTable& kt, const BlockShape& shape, const BlockWeights& weights,
              const BlockContext& context, float* x, float* keys, float* values,
              BlockScratch* scratch) {
  const AttentionShape& a = shape.attention;
  const int64_t rows = a.rows, e = shape.hidden;
  const int64_t qd = a.heads * a.head_dim, kvd = a.kv_heads * a.head_dim;
  float* normed = scratch->normed.data();
  float* q = scratch->q.data();
  // Keys and values go straight into the caller's buffers as the run's new rows, and rotation then
  // acts in place on q and keys; a null cos means no rotary positions.
  if (!NormRows(kt, weights.attn_norm, x, rows, e, normed) ||
      !MatMuls(kt, normed, e, rows,
               {{&weights.q, q, qd}, {&weights.k, keys, kvd}, {&weights.v, values, kvd}}) ||
      (context.cos != nullptr && !Rotate(kt, a, context, q, keys))) {
    return false;
  }
  const AttentionArgs args{q,
                           keys,
                           values,
                           context.k_cache,
                           context.v_cache,
                           context.mask,
                           context.ranges,
                           scratch->attended.data()};
  // The chain stops at the first failed step. Both residual products accumulate into x, and the
  // second norm reads x after the attention residual has been added.
  return Attend(kt, a, args, &scratch->attention) &&
         MatMuls(kt, scratch->attended.data(), qd, rows, {{&weights.o, x, e, true}}) &&
         NormRows(kt, weights.ffn_norm, x, rows, e, normed) &&
         FeedForwardHidden(kt, shape, weights, scratch) &&
         MatMuls(kt, scratch->hidden.data(), shape.ffn, rows, {{&weights.down, x, e, true}});
}

}  // namespace zr::host::kinds
