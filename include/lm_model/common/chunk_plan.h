// How a prompt is cut into the chunks of a prefill model, and which mask columns each row of a
// chunk opens. Two plans: appended (each chunk's real tokens fill its first rows, after the
// conversation so far) and left-padded (the prompt right-aligned in whole chunks, padding first).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "dnn/zr_runtime.h"

namespace torv::lm_model {

// The open columns of one mask row: [first, first + count).
struct MaskSpan {
  int64_t first = 0;
  int64_t count = 0;
};

// Row `row` of an appended chunk of `real` tokens, after `history` tokens of the conversation,
// in a mask of `window` columns: it sees the history and the chunk's tokens up to itself (rows
// past the real ones see all of them), which lie just before the chunk's last `chunk` columns.
MaskSpan AppendedRowSpan(int64_t window, int64_t chunk, int64_t history, int64_t real, int64_t row);

// A prompt of `tokens` right-aligned in whole chunks of `chunk`, padding in front, for models whose
// `window`-column mask slides by a chunk after every run: row k of the prompt sees tokens 0 to k.
class LeftPaddedPlan {
 public:
  LeftPaddedPlan(int64_t tokens, int64_t chunk, int64_t window);

  int64_t tokens() const { return tokens_; }
  int64_t chunks() const { return chunks_; }
  int64_t padded() const { return chunks_ * chunk_; }
  int64_t pad() const { return padded() - tokens_; }
  // The prompt index in row r of chunk c, or -1 for a padding row.
  int64_t TokenOf(int64_t c, int64_t r) const;
  // The position id of row r of chunk c: its prompt index, or 1 for padding.
  int32_t PositionOf(int64_t c, int64_t r) const;
  // The open columns of row r of chunk c in that chunk's mask; none for padding.
  MaskSpan RowSpan(int64_t c, int64_t r) const;

 private:
  int64_t tokens_;
  int64_t chunk_;
  int64_t window_;
  int64_t chunks_;
};

// Writes a mask of rows x cols: every element closed, then the span of each row opened (0). The
// closed value is the lowest value of the mask's element type, or `closed` quantised with the
// mask's first scale. 0, or -1 after one error line.
int32_t WriteMask(zrDNNTensor& mask, int64_t rows, int64_t cols,
                  const std::function<MaskSpan(int64_t row)>& span,
                  std::optional<float> closed = std::nullopt);

}  // namespace torv::lm_model
