// The rotary rows of the omni text inputs: each section's columns come from the table of its axis
// (s mod 3) at that axis's position id, and ids outside the table are refused instead of read.
#include "lm_model/omni_model/rotary.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// Value = axis * 100000 + position * 1000 + column: every entry tells where it came from.
RotaryTable NumberedTable(int64_t positions) {
  RotaryTable table;
  table.positions = positions;
  table.width = kRotaryWidth;
  table.values.resize(RotaryTable::kAxes * positions * kRotaryWidth);
  for (int64_t a = 0; a < RotaryTable::kAxes; ++a) {
    for (int64_t p = 0; p < positions; ++p) {
      for (int64_t c = 0; c < kRotaryWidth; ++c) {
        table.values[(a * positions + p) * kRotaryWidth + c] =
            static_cast<float>(a * 100000 + p * 1000 + c);
      }
    }
  }
  return table;
}

TEST(GatherRotaryRows, TakesEachSectionFromItsAxisAtItsPosition) {
  const RotaryTable table = NumberedTable(40);
  // Two positions: (time 3, height 5, width 7) and (30, 31, 32), after one column skipped.
  const PositionIds positions = {{{9, 3, 30}}, {{9, 5, 31}}, {{9, 7, 32}}};
  std::vector<float> rows;
  ASSERT_EQ(GatherRotaryRows(table, positions, 1, 2, rows), 0);
  ASSERT_EQ(rows.size(), 2u * kRotaryWidth);
  const int64_t starts[] = {0, 16, 40, 64, 80, 104, 128};
  for (int64_t k = 0; k < 2; ++k) {
    for (int s = 0; s < 6; ++s) {
      const int64_t axis = s % 3;
      const int64_t position = positions[axis][0][1 + k];
      for (int64_t c = starts[s]; c < starts[s + 1]; ++c) {
        ASSERT_EQ(rows[k * kRotaryWidth + c],
                  static_cast<float>(axis * 100000 + position * 1000 + c))
            << "row " << k << " column " << c;
      }
    }
  }
}

TEST(GatherRotaryRows, RefusesPositionsTheTableOrTheIdsDoNotHold) {
  const RotaryTable table = NumberedTable(8);
  const struct {
    const char* name;
    PositionIds positions;
    int64_t first;
    int64_t count;
    const char* line;
  } kCases[] = {
      {"position past the table", {{{1, 8}}, {{1, 1}}, {{1, 1}}}, 0, 2, "outside the rotary"},
      {"negative position", {{{1}}, {{-1}}, {{1}}}, 0, 1, "outside the rotary"},
      {"fewer columns", {{{1, 2}}, {{1, 2}}, {{1}}}, 0, 2, "hold no [3][1][2]"},
      {"two axes", {{{1}}, {{1}}}, 0, 1, "hold no [3][1][1]"},
      {"past the end", {{{1}}, {{1}}, {{1}}}, 1, 1, "hold no [3][1][1]"},
  };
  for (const auto& c : kCases) {
    testing::LogCapture log;
    std::vector<float> rows;
    EXPECT_EQ(GatherRotaryRows(table, c.positions, c.first, c.count, rows), -1) << c.name;
    EXPECT_TRUE(log.HasFragment(c.line)) << c.name << "\n" << log.Dump();
  }
  RotaryTable narrow = table;
  narrow.width = 64;
  testing::LogCapture log;
  std::vector<float> rows;
  EXPECT_EQ(GatherRotaryRows(narrow, {{{1}}, {{1}}, {{1}}}, 0, 1, rows), -1);
  EXPECT_TRUE(log.HasFragment("the rotary sections cover 128 columns")) << log.Dump();
}

}  // namespace
}  // namespace torv::lm_model::omni
