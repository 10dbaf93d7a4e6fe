// How prompts are cut into prefill chunks: the left-padded plan's rows, positions and mask spans
// checked against a mask built row by row from the plain rule (prompt token k sees tokens 0..k),
// the appended plan's spans, and WriteMask's closed values and refusals.
#include "lm_model/common/chunk_plan.h"

#include <dnn/zr_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::lm_model {
namespace {

struct PlanCase {
  const char* name;
  int64_t tokens;
  int64_t chunk;
  int64_t window;
  int64_t chunks;
  int64_t pad;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class LeftPadded : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LeftPadded, ChunksPadAndPositionsPutThePromptAtTheEnd) {
  const PlanCase& c = GetParam();
  const LeftPaddedPlan plan(c.tokens, c.chunk, c.window);
  EXPECT_EQ(plan.chunks(), c.chunks);
  EXPECT_EQ(plan.pad(), c.pad);
  EXPECT_EQ(plan.padded(), c.chunks * c.chunk);
  int64_t next = 0;  // the prompt index the next real row must hold
  for (int64_t ch = 0; ch < plan.chunks(); ++ch) {
    for (int64_t r = 0; r < c.chunk; ++r) {
      const int64_t flat = ch * c.chunk + r;
      if (flat < c.pad) {
        EXPECT_EQ(plan.TokenOf(ch, r), -1) << "padding row " << flat;
        EXPECT_EQ(plan.PositionOf(ch, r), 1) << "padding row " << flat;
        EXPECT_EQ(plan.RowSpan(ch, r).count, 0) << "padding row " << flat;
      } else {
        EXPECT_EQ(plan.TokenOf(ch, r), next) << "row " << flat;
        EXPECT_EQ(plan.PositionOf(ch, r), next) << "row " << flat;
        ++next;
      }
    }
  }
  EXPECT_EQ(next, c.tokens) << "every prompt token has one row";
}

// The window slides by a chunk after every run, so the columns of prompt token k in chunk c's
// mask lie at (window - chunk) + (k - (c * chunk - pad)): the row of token k opens exactly the
// columns of tokens 0..k that the window still holds.
TEST_P(LeftPadded, EveryRowOpensExactlyTheEarlierPromptTokensInTheWindow) {
  const PlanCase& c = GetParam();
  const LeftPaddedPlan plan(c.tokens, c.chunk, c.window);
  for (int64_t ch = 0; ch < plan.chunks(); ++ch) {
    for (int64_t r = 0; r < c.chunk; ++r) {
      const int64_t k = plan.TokenOf(ch, r);
      if (k < 0) continue;
      std::vector<bool> expected(static_cast<size_t>(c.window), false);
      for (int64_t j = 0; j <= k; ++j) {
        const int64_t column = c.window - c.chunk + j - (ch * c.chunk - c.pad);
        if (column >= 0 && column < c.window) expected[static_cast<size_t>(column)] = true;
      }
      const MaskSpan span = plan.RowSpan(ch, r);
      std::vector<bool> opened(static_cast<size_t>(c.window), false);
      ASSERT_GE(span.first, 0) << "token " << k;
      ASSERT_LE(span.first + span.count, c.window) << "token " << k;
      for (int64_t col = span.first; col < span.first + span.count; ++col) {
        opened[static_cast<size_t>(col)] = true;
      }
      EXPECT_EQ(opened, expected) << "token " << k << " in chunk " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, LeftPadded,
    ::testing::Values(
        // 300 tokens in chunks of 256: two chunks, 212 rows of padding, and the first real row
        // (the last of chunk 0) opens one column.
        PlanCase{"TwoChunksMostlyPadding", 300, 256, 1024, 2, 212},
        PlanCase{"ExactlyOneChunk", 8, 8, 32, 1, 0}, PlanCase{"OneToken", 1, 8, 32, 1, 7},
        PlanCase{"ChunksOfOne", 5, 1, 8, 5, 0}, PlanCase{"PromptFillsTheWindow", 32, 8, 32, 4, 0},
        PlanCase{"PromptLongerThanTheWindow", 45, 8, 32, 6, 3}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(LeftPadded, TheFirstRealRowOfAMostlyPaddedChunkOpensOneColumn) {
  const LeftPaddedPlan plan(300, 256, 1024);
  const MaskSpan first = plan.RowSpan(0, 212);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.first, 1024 - 256 + 212);
  const MaskSpan last = plan.RowSpan(1, 255);
  EXPECT_EQ(last.first, 1024 - 256 + 212 - 256);
  EXPECT_EQ(last.count, 300);
}

// An appended chunk after `history` tokens: row r sees the history and rows 0..r of the chunk,
// and rows past the real tokens see what the last real row sees.
TEST(AppendedRows, SeeTheHistoryAndTheChunkUpToThemselves) {
  const int64_t window = 64;
  const int64_t chunk = 8;
  const int64_t history = 20;
  const int64_t real = 5;
  for (int64_t row = 0; row < chunk; ++row) {
    const MaskSpan span = AppendedRowSpan(window, chunk, history, real, row);
    EXPECT_EQ(span.first, window - chunk - history) << "row " << row;
    EXPECT_EQ(span.count, history + std::min(row + 1, real)) << "row " << row;
    EXPECT_LE(span.first + span.count, window - chunk + real) << "row " << row;
  }
}

// A tensor over a vector the test owns, as the runtime hands them to the engine.
template <typename T>
zrDNNTensor TensorOver(std::vector<T>& elements, int32_t code, float scale) {
  zrDNNTensor tensor{};
  tensor.props.data_type = code;
  tensor.props.scales[0] = scale;
  tensor.mem.virt_addr = elements.data();
  return tensor;
}

MaskSpan OpenColumnOneOfRowOne(int64_t row) { return row == 1 ? MaskSpan{1, 2} : MaskSpan{}; }

TEST(WriteMask, ClosesWithTheLowestValueOrTheQuantisedClosedValue) {
  std::vector<int16_t> lowest(2 * 4, 7);
  zrDNNTensor lowest_mask = TensorOver(lowest, torv_components::kInt16, 1.0f);
  ASSERT_EQ(WriteMask(lowest_mask, 2, 4, OpenColumnOneOfRowOne), 0);
  const int16_t low = std::numeric_limits<int16_t>::lowest();
  EXPECT_EQ(lowest, (std::vector<int16_t>{low, low, low, low, low, 0, 0, low}));

  // -50 at a scale of 0.5 is stored as -100.
  std::vector<int16_t> quantised(2 * 4, 7);
  zrDNNTensor quantised_mask = TensorOver(quantised, torv_components::kInt16, 0.5f);
  ASSERT_EQ(WriteMask(quantised_mask, 2, 4, OpenColumnOneOfRowOne, -50.0f), 0);
  EXPECT_EQ(quantised, (std::vector<int16_t>{-100, -100, -100, -100, -100, 0, 0, -100}));
}

TEST(WriteMask, ASpanOutsideTheRowIsRefusedWithAMessage) {
  testing::LogCapture log;
  std::vector<float> elements(2 * 4, 1.0f);
  zrDNNTensor mask = TensorOver(elements, torv_components::kFloat32, 1.0f);
  EXPECT_EQ(WriteMask(mask, 2, 4, [](int64_t) { return MaskSpan{3, 2}; }), -1);
  EXPECT_EQ(log.Count("mask row 0 cannot open columns 3 to 5 of 4", "lm_mem_manager", 4), 1u)
      << log.Dump();
}

}  // namespace
}  // namespace torv::lm_model
