/*
 * Builds float attention masks in which 0 opens a key and kMaskValue shuts it. BuildCausalMask
 * fills a window's last rows by key validity and cache position, CreateChunkMaskFlat shifts a
 * chunk's rows right so that the last row's final open column lands in the last column,
 * BuildMaskChunks2D applies that to each chunk, and CreateAttentionMask opens the newest entries
 * of a cache.
 */
#include "lm_model/omni_model/masks.h"

#include <algorithm>
#include <cstring>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

}  // namespace

int32_t BuildCausalMask(const std::vector<int32_t>& cache_positions,
                        const std::vector<bool>& key_valid, int64_t rows, MaskRows& out) {
  const int64_t window = static_cast<int64_t>(key_valid.size());
  if (static_cast<int64_t>(cache_positions.size()) != window || rows < 1 || rows > window) {
    TORV_LOG_ERROR(kTag,
                   "a causal mask of {} rows cannot be built from {} cache positions and {} keys",
                   rows, cache_positions.size(), window);
    return -1;
  }
  // vector<bool> reads bit by bit; the rows below read every key once per row.
  const std::vector<char> valid(key_valid.begin(), key_valid.end());
  out.rows = rows;
  out.cols = window;
  out.values.assign(rows * window, kMaskValue);
  for (int64_t r = 0; r < rows; ++r) {
    // The query rows are the window's last rows: with a window of 8 and 3 rows, rows 0 to 2 stand
    // at positions 5 to 7. A key opens only if it is valid and no later than both that position
    // and its cache position.
    const int64_t i = window - rows + r;
    const int64_t last = std::min<int64_t>(i, cache_positions[i]);
    float* row = out.Row(r);
    for (int64_t j = 0; j <= last; ++j) {
      if (valid[j]) row[j] = 0.0f;
    }
  }
  return 0;
}

int32_t CreateChunkMaskFlat(const MaskRows& chunk, float fill, std::vector<float>& out) {
  if (chunk.rows < 1 || chunk.cols < 1 ||
      static_cast<int64_t>(chunk.values.size()) != chunk.rows * chunk.cols) {
    TORV_LOG_ERROR(kTag, "a mask chunk of {} x {} with {} values cannot be re-aligned", chunk.rows,
                   chunk.cols, chunk.values.size());
    return -1;
  }
  const float* last_row = chunk.Row(chunk.rows - 1);
  int64_t last_open = chunk.cols - 1;
  while (last_open >= 0 && last_row[last_open] != 0.0f) --last_open;
  // With 6 columns and the last row open up to column 3, the shift is 2: each row's first 4 values
  // move right by 2, and the 2 columns freed at the front take `fill`. A last row with no open
  // column gives a shift of every column and a copy of nothing.
  const int64_t shift = chunk.cols - last_open - 1;
  out.resize(chunk.values.size());
  for (int64_t r = 0; r < chunk.rows; ++r) {
    float* row = out.data() + r * chunk.cols;
    std::fill_n(row, shift, fill);
    std::memcpy(row + shift, chunk.Row(r), (last_open + 1) * sizeof(float));
  }
  return 0;
}

int32_t BuildMaskChunks2D(const std::vector<MaskRows>& chunks, float fill,
                          std::vector<std::vector<float>>& out) {
  out.resize(chunks.size());
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (CreateChunkMaskFlat(chunks[c], fill, out[c]) != 0) {
      // Cleared so a failing chunk leaves no partial set of masks.
      out.clear();
      return -1;
    }
  }
  return 0;
}

void CreateAttentionMask(std::vector<float>& mask, int64_t cache_len, int64_t valid_tokens) {
  const int64_t length = std::max<int64_t>(cache_len, 0);
  mask.resize(length, kMaskValue);
  // The newest `open` entries become 0: a cache of 6 with 2 valid tokens opens the last 2. A
  // negative count opens none, and a larger one opens the whole cache.
  const int64_t open = std::clamp<int64_t>(valid_tokens, 0, length);
  std::fill(mask.end() - open, mask.end(), 0.0f);
}

}  // namespace torv::lm_model::omni
