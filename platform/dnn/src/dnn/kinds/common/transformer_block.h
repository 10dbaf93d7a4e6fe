// One pre-norm transformer layer as the kinds run it: x += Wo · attention(norm(x)), then
// x += Wdown · feed_forward(norm(x)). The norms are RMSNorm (a decoder's) or LayerNorm with a bias
// (an encoder's); the feed-forward network is SwiGLU, silu(Wgate h) * (Wup h), or GELU(Wup h).
// Attention is grouped-query attention over the run's key window (attention.h), with rotary
// positions on its queries and keys where the kind gives them. The weights are read by their
// names in the pack (dnn/transformer_format.h), all of one layer at a time.
//
// Threads: called on the thread running a model; spreads its work over the shared pool. false
// means a range failed, and the run must fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/manifest.h"
#include "dnn/kinds/common/matrix.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

enum class NormKind { kRms, kLayer };
enum class FeedForward { kSwiGlu, kGelu };

// A norm as stored: its weight, and its bias for LayerNorm.
struct Norm {
  NormKind kind = NormKind::kRms;
  float eps = 0;
  const float* weight = nullptr;
  const float* bias = nullptr;
};

struct BlockShape {
  AttentionShape attention;
  int64_t hidden = 0;  // E
  int64_t ffn = 0;     // F
  NormKind norm = NormKind::kRms;
  float norm_eps = 0;
  FeedForward feed_forward = FeedForward::kSwiGlu;
};

struct BlockWeights {
  Norm attn_norm;
  Matrix q, k, v, o;
  Norm ffn_norm;
  Matrix gate, up, down;  // gate with SwiGLU only
};

// Which of a layer's matrices carry a bias.
struct BlockBiases {
  bool qkv = false;
  bool output = false;
  bool ffn = false;  // up and down
};

// The norm `name` of n values (and "<name>.bias" for LayerNorm); throws a Refusal when it is
// missing or does not fit.
Norm ReadNorm(const WeightTable& weights, const std::string& name, int64_t n, NormKind kind,
              float eps);

// Layer `layer`'s weights for this shape; throws a Refusal naming the first that is missing or
// does not fit.
BlockWeights ReadBlockWeights(const WeightTable& weights, int64_t layer, const BlockShape& shape,
                              const BlockBiases& biases);

// What a layer's attention reads beyond its own rows.
struct BlockContext {
  // [Q][head_dim], rotary positions of every row; null for none.
  const float* cos = nullptr;
  const float* sin = nullptr;
  CacheView k_cache, v_cache;   // the layer's cache window; none when C = Q
  const float* mask = nullptr;  // [Q][C], or null: every key open
  const KeyRanges* ranges = nullptr;
};

// A layer's activations between its steps; kept across the layers of one run so that their
// memory is reused.
struct BlockScratch {
  explicit BlockScratch(const BlockShape& shape);
  std::vector<float> normed, q, attended, gate, hidden;
  AttentionScratch attention;
};

// x (Q rows of E) through the layer; keys and values receive the run's new rows, Q of
// kv_heads * head_dim each (keys with rotary positions applied, if any).
bool RunBlock(const kernels::KernelTable& kt, const BlockShape& shape, const BlockWeights& weights,
              const BlockContext& context, float* x, float* keys, float* values,
              BlockScratch* scratch);

// y = norm(x), row by row, for `rows` rows of `width` values.
bool NormRows(const kernels::KernelTable& kt, const Norm& norm, const float* x, int64_t rows,
              int64_t width, float* y);

}  // namespace zr::host::kinds
