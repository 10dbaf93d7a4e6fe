// The omni text decoder's additive attention masks: the causal mask of a prompt over the cache
// window, its per-chunk form in the layout the prefill model reads, and the one-row mask of a
// decode step. 0 opens a key; the mask value closes it.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

namespace torv::lm_model::omni {

// The decoder's closed value; the quantised mask inputs saturate well below it.
inline constexpr float kMaskValue = -512.0f;
// What the keys shifted in front of a chunk's window are filled with.
inline constexpr float kChunkMaskFill = -2048.0f;

// Rows of cols floats, row-major.
struct MaskRows {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<float> values;

  const float* Row(int64_t r) const { return values.data() + r * cols; }
  float* Row(int64_t r) { return values.data() + r * cols; }
};

// The last `rows` rows of the C x C causal mask over the cache window (C = key_valid.size()):
// row i opens key j when j <= i, j <= cache_positions[i] and key_valid[j]. Only the rows a prompt
// uses are built: the whole matrix is 16 MB for a 2048-position window. 0, or -1 after one error
// line for positions of another length than key_valid or rows outside [1, C].
int32_t BuildCausalMask(const std::vector<int32_t>& cache_positions,
                        const std::vector<bool>& key_valid, int64_t rows, MaskRows& out);

// One chunk's mask re-aligned so that the last key its last row sees sits in the last column, the
// chunk's own tokens ending the model's key window: each row becomes `shift` copies of fill and
// then its columns 0..n, n being the last column of the last row holding exactly 0 (shift =
// cols - n - 1). out holds rows x cols values. 0, or -1 after one error line for an empty chunk.
int32_t CreateChunkMaskFlat(const MaskRows& chunk, float fill, std::vector<float>& out);
// CreateChunkMaskFlat of every chunk, in order.
int32_t BuildMaskChunks2D(const std::vector<MaskRows>& chunks, float fill,
                          std::vector<std::vector<float>>& out);

// The mask of one decode step: exactly cache_len entries (extra ones cut, missing ones closed),
// the last min(cache_len, valid_tokens) opened; the rest keep their values.
void CreateAttentionMask(std::vector<float>& mask, int64_t cache_len, int64_t valid_tokens);

}  // namespace torv::lm_model::omni
