#include "lm_model/common/chunk_plan.h"

#include <algorithm>
#include <any>

#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "lm_mem_manager";

// Sets element 0 to the closed value and copies what is written so far over the rest, doubling
// each time: a mask of a million elements costs some twenty copies, not a million stores.
int32_t FillClosed(zrDNNTensor& mask, int64_t count, float closed) {
  const int32_t code = mask.props.data_type;
  float quantised = 0.0f;
  const float scale = mask.props.scales[0];
  if (torv_components::DoQuantize(code, quantised, closed, scale) != 0 ||
      torv_components::SetValue(code, mask.mem.virt_addr, 0, std::any(quantised)) != 0) {
    return -1;
  }
  for (int64_t filled = 1; filled < count; filled *= 2) {
    if (torv_components::MemCopyBothT(code, mask.mem.virt_addr, mask.mem.virt_addr, filled, 0,
                                      std::min(filled, count - filled)) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

MaskSpan AppendedRowSpan(int64_t window, int64_t chunk, int64_t history, int64_t real,
                         int64_t row) {
  return {window - history - chunk, history + std::min(row + 1, real)};
}

LeftPaddedPlan::LeftPaddedPlan(int64_t tokens, int64_t chunk, int64_t window)
    : tokens_(tokens), chunk_(chunk), window_(window), chunks_((tokens + chunk - 1) / chunk) {}

int64_t LeftPaddedPlan::TokenOf(int64_t c, int64_t r) const {
  const int64_t k = c * chunk_ + r - pad();
  return k >= 0 ? k : -1;
}

int32_t LeftPaddedPlan::PositionOf(int64_t c, int64_t r) const {
  const int64_t k = TokenOf(c, r);
  return k >= 0 ? static_cast<int32_t>(k) : 1;
}

MaskSpan LeftPaddedPlan::RowSpan(int64_t c, int64_t r) const {
  if (TokenOf(c, r) < 0) return {};
  // In the whole prompt's mask (the window plus a chunk of slide per later run), prompt token k
  // opens k + 1 columns from the column of token 0; chunk c sees that mask from column c * chunk.
  const int64_t end = window_ - chunk_ + r + 1;
  const int64_t first = std::max<int64_t>(0, window_ - chunk_ + pad() - c * chunk_);
  return {first, std::max<int64_t>(0, end - first)};
}

int32_t WriteMask(zrDNNTensor& mask, int64_t rows, int64_t cols,
                  const std::function<MaskSpan(int64_t row)>& span, std::optional<float> closed) {
  const int32_t code = mask.props.data_type;
  const int32_t filled = closed
                             ? FillClosed(mask, rows * cols, *closed)
                             : torv_components::FillLowset(code, mask.mem.virt_addr, rows * cols);
  if (filled != 0) {
    TORV_LOG_ERROR(kTag, "the closed value of a {} x {} mask could not be written", rows, cols);
    return -1;
  }
  for (int64_t row = 0; row < rows; ++row) {
    const MaskSpan open = span(row);
    if (open.count <= 0) continue;
    if (open.first < 0 || open.first + open.count > cols ||
        torv_components::MemSet(code, mask.mem.virt_addr, row * cols + open.first, 0, open.count) !=
            0) {
      TORV_LOG_ERROR(kTag, "mask row {} cannot open columns {} to {} of {}", row, open.first,
                     open.first + open.count, cols);
      return -1;
    }
  }
  return 0;
}

}  // namespace torv::lm_model
