// One pre-norm transformer layer as the kinds run it: x += Wo · attention(norm(x)), then
// x += Wdown · feed_forward(norm(x)), with grouped-query attention over the run's key window
// (attention.h) and rotary positions on its queries and keys. The weights are read by their
// names in the pack (dnn/transformer_format.h), all of one layer at a time.
//
// Threads: called on the thread running a model; spreads its work over the shared pool. false
// means a range failed, and the run must fail.
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/manifest.h"
#include "dnn/kinds/common/matrix.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

struct BlockShape {
  AttentionShape attention;
  int64_t hidden = 0;  // E
  int64_t ffn = 0;     // F
  float norm_eps = 0;  // RMSNorm epsilon
};

struct BlockWeights {
  const float* attn_norm = nullptr;
  Matrix q, k, v, o;
  const float* ffn_norm = nullptr;
  Matrix gate, up, down;
};

// Which of a layer's matrices carry a bias.
struct BlockBiases {
  bool qkv = false;
  bool output = false;
};

// Layer `layer`'s weights for this shape; throws a Refusal naming the first that is missing or
// does not fit.
BlockWeights ReadBlockWeights(const WeightTable& weights, int64_t layer, const BlockShape& shape,
                              const BlockBiases& biases);

// What a layer's attention reads beyond its own rows.
struct BlockContext {
  const float* cos = nullptr;  // [Q][head_dim], rotary positions of every row
  const float* sin = nullptr;
  CacheView k_cache, v_cache;   // the layer's cache window
  const float* mask = nullptr;  // [Q][C]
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
// kv_heads * head_dim each (keys with rotary positions applied).
bool RunBlock(const kernels::KernelTable& kt, const BlockShape& shape, const BlockWeights& weights,
              const BlockContext& context, float* x, float* keys, float* values,
              BlockScratch* scratch);

// y = RMSNorm(x) * weight, row by row, for `rows` rows of `width` values.
bool NormRows(const kernels::KernelTable& kt, const float* x, int64_t rows, int64_t width,
              const float* weight, float eps, float* y);

}  // namespace zr::host::kinds
