/*
 * Builds rotary rows for a span of tokens, taking each run of columns from a different position
 * axis. Section s of kRotarySections reads from the axis s mod kAxes, at that token's position on
 * that axis. Before writing, it checks two things: the sections must add up to exactly the table
 * width, and the ids must have shape [kAxes][1][at least first + count]. out holds count rows of
 * table.width floats, laid end to end.
 */
#include "lm_model/omni_model/rotary.h"

#include <algorithm>
#include <numeric>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

}  // namespace

int32_t GatherRotaryRows(const RotaryTable& table, const PositionIds& positions, int64_t first,
                         int64_t count, std::vector<float>& out) {
  const int64_t covered =
      std::accumulate(kRotarySections.begin(), kRotarySections.end(), static_cast<int64_t>(0));
  if (covered != table.width) {
    TORV_LOG_ERROR(kTag, "the rotary sections cover {} columns, the table's rows hold {}", covered,
                   table.width);
    return -1;
  }
  bool holds = positions.size() == RotaryTable::kAxes && first >= 0 && count >= 0;
  for (const auto& axis : positions) {
    holds = holds && axis.size() == 1 && static_cast<int64_t>(axis[0].size()) >= first + count;
  }
  if (!holds) {
    TORV_LOG_ERROR(kTag, "the position ids hold no [3][1][{}] rows from column {}", count, first);
    return -1;
  }
  out.resize(static_cast<size_t>(count * table.width));
  for (int64_t k = 0; k < count; ++k) {
    float* row = out.data() + k * table.width;
    int64_t start = 0;
    for (size_t s = 0; s < kRotarySections.size(); ++s) {
      // Sections cycle through the axes, so any section past the number of axes wraps back to axis
      // 0.
      const int64_t axis = static_cast<int64_t>(s) % RotaryTable::kAxes;
      const int32_t position = positions[axis][0][first + k];
      // A bad position returns -1 partway through, after out has been resized and partly filled.
      if (position < 0 || position >= table.positions) {
        TORV_LOG_ERROR(kTag, "position id {} lies outside the rotary table's {} rows", position,
                       table.positions);
        return -1;
      }
      // start is the same column offset in the table row and in the output row, so every output
      // column keeps its table column.
      const float* source = table.Row(axis, position) + start;
      std::copy(source, source + kRotarySections[s], row + start);
      start += kRotarySections[s];
    }
  }
  return 0;
}

}  // namespace torv::lm_model::omni
