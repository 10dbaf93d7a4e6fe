// Grouped-query attention of one layer over a run's key window: the C keys
// concat(cache_in[Q:C], new[0:Q]) with an additive mask, for every query head and row. An encoder
// attends over its own rows alone (C = Q, no cache) with every key open (no mask).
//
// Keys whose mask lies more than kNegligibleMask below the row's largest mask value carry a
// weight below e^-256 / e^-2B for attention logits within +-B: nothing a float32 softmax can
// hold next to the open keys. They are skipped (a causal mask over a long window mostly consists
// of them); every other key is computed, so results equal the full softmax.
//
// Threads: called on the thread running a model; spreads its work over the shared pool.
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/zr_runtime.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

inline constexpr float kNegligibleMask = 256.0f;

// Q query rows against a window of C keys; query head h uses key-value head
// h / (heads / kv_heads).
struct AttentionShape {
  int64_t rows = 0;    // Q
  int64_t window = 0;  // C, at least Q
  int64_t heads = 0, kv_heads = 0, head_dim = 0;
};

// Per row of the mask, the columns [lo, hi) that can carry weight (empty when the whole row is
// -infinity); first and last bound them all.
struct KeyRanges {
  std::vector<int64_t> lo, hi;
  int64_t first = 0, last = 0;
};

// A mask with NaN or +infinity in a row has no largest value to measure keys against (and its
// softmax no finite weights): the first such row, or -1 when every row is usable. A run refuses
// such a mask before it looks for key ranges.
int64_t UnusableMaskRow(const float* mask, int64_t rows, int64_t cols);

// The ranges of a mask that UnusableMaskRow accepts.
KeyRanges FindKeyRanges(const kernels::KernelTable& kt, const float* mask, int64_t rows,
                        int64_t cols);

// Every column of every row: the ranges of attention without a mask.
KeyRanges AllKeys(int64_t rows, int64_t cols);

// A layer's cache window as stored: C rows of H * D elements (none when C = Q).
struct CacheView {
  const uint8_t* data = nullptr;
  const zrDNNTensorProperties* props = nullptr;
};

struct AttentionArgs {
  const float* q;      // [Q][heads * D], rotary applied
  const float* k_new;  // [Q][H * D], rotary applied
  const float* v_new;  // [Q][H * D]
  CacheView k_cache, v_cache;
  const float* mask;  // [Q][C], or null: every key open
  const KeyRanges* ranges;
  float* out;  // [Q][heads * D]
};

// Keys in column panels and values (unless read in place from a float16 cache), of the window
// part the ranges need; kept between layers of one run so that their memory is reused.
struct AttentionScratch {
  std::vector<float> keys;
  std::vector<float> values;
};

bool Attend(const kernels::KernelTable& kt, const AttentionShape& shape, const AttentionArgs& a,
            AttentionScratch* scratch);

}  // namespace zr::host::kinds
