// The omni prefill's layout: the padded prompt plan (including the window that is no multiple of
// the chunk), the causal mask over the cache window, the chunk masks re-aligned to the model's key
// window, the decode mask, the splits and their refusals, and the media block's place in the ids.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lm_model/omni_model/masks.h"
#include "lm_model/omni_model/prompt_layout.h"
#include "lm_model/omni_model/splits.h"
#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// M and F are short names so the expected masks below read as grids. In these tables M marks a
// closed key, 0 an open one, and F the fill that re-aligned chunks shift in.
constexpr float M = kMaskValue;
constexpr float F = kChunkMaskFill;

// Builds a row-major MaskRows from a flat list, with the row count taken as size / cols. For
// example, Rows(6, twelve values) gives 2 rows of 6, so callers pass a multiple of cols.
MaskRows Rows(int64_t cols, std::vector<float> values) {
  return {static_cast<int64_t>(values.size()) / cols, cols, std::move(values)};
}

// Marks the last `valid` of `window` key slots true, as for a prompt placed at the end of the
// cache window. For example, LastValid(6, 3) gives false, false, false, true, true, true. It needs
// valid <= window.
std::vector<bool> LastValid(size_t window, size_t valid) {
  std::vector<bool> bits(window, false);
  for (size_t j = window - valid; j < window; ++j) bits[j] = true;
  return bits;
}

// The first argument holds one cache position per key, and the third is how many of the last rows
// to build. Row i opens key j when j is valid and j <= positions[i]. Row 4: keys 3 and 4 are valid
// and at or below 4, but key 5 is past it.
TEST(CausalMask, LastRowsOpenTheValidKeysUpToThemselves) {
  MaskRows mask;
  ASSERT_EQ(BuildCausalMask({0, 1, 2, 3, 4, 5}, LastValid(6, 3), 4, mask), 0);
  const std::vector<float> expected = {
      M, M, M, M, M, M,  // row 2: its keys are not valid
      M, M, M, 0, M, M,  // row 3
      M, M, M, 0, 0, M,  // row 4
      M, M, M, 0, 0, 0,  // row 5
  };
  EXPECT_EQ(mask.rows, 4);
  EXPECT_EQ(mask.cols, 6);
  EXPECT_EQ(mask.values, expected);
}

TEST(CausalMask, CachePositionBelowTheRowClosesLaterKeys) {
  MaskRows mask;
  // The one row built is the last, with cache position 4. Key 5 is valid but lies past position 4,
  // so only it stays closed.
  ASSERT_EQ(BuildCausalMask({0, 1, 2, 3, 4, 4}, LastValid(6, 6), 1, mask), 0);
  EXPECT_EQ(mask.values, (std::vector<float>{0, 0, 0, 0, 0, M}));
}

TEST(CausalMask, RefusesRowsOutsideTheWindowAndPositionsOfAnotherLength) {
  testing::LogCapture log;
  MaskRows mask;
  // Zero rows, more rows than keys, and fewer positions than keys are each refused. Only the last
  // case's message is checked.
  EXPECT_EQ(BuildCausalMask({0, 1, 2}, LastValid(3, 3), 0, mask), -1);
  EXPECT_EQ(BuildCausalMask({0, 1, 2}, LastValid(3, 3), 4, mask), -1);
  EXPECT_EQ(BuildCausalMask({0, 1}, LastValid(3, 3), 1, mask), -1);
  EXPECT_TRUE(log.Has("a causal mask of 1 rows cannot be built from 2 cache positions and 3 keys",
                      "OmniModel"));
}

// A chunk of mask rows and the flat vector CreateChunkMaskFlat must make of it.
struct ChunkMaskCase {
  const char* name;
  MaskRows chunk;
  std::vector<float> flat;
};

// Lets gtest name a failing case by its name rather than printing its bytes.
void PrintTo(const ChunkMaskCase& c, std::ostream* out) { *out << c.name; }

class ChunkMask : public ::testing::TestWithParam<ChunkMaskCase> {};

TEST_P(ChunkMask, ShiftsTheLastVisibleKeyOfTheLastRowToTheLastColumn) {
  const ChunkMaskCase& c = GetParam();
  std::vector<float> flat;
  // Every row moves right by cols - 1 minus the last row's last open column, and the columns freed
  // on the left take F. For example, open at column 3 of 6 gives a shift of 2. With no open key,
  // the whole chunk becomes F.
  ASSERT_EQ(CreateChunkMaskFlat(c.chunk, F, flat), 0);
  EXPECT_EQ(flat, c.flat);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkMask,
    ::testing::ValuesIn(std::vector<ChunkMaskCase>{
        {"FirstChunkShiftsByTwo",
         Rows(6, {M, M, M, M, M, M, M, M, M, 0, M, M}),
         {F, F, M, M, M, M, F, F, M, M, M, 0}},
        {"LastChunkIsCopied",
         Rows(6, {M, M, M, 0, 0, M, M, M, M, 0, 0, 0}),
         {M, M, M, 0, 0, M, M, M, M, 0, 0, 0}},
        {"LastRowWithoutOpenKeyIsAllFill", Rows(3, {0, M, M, M, M, M}), {F, F, F, F, F, F}},
        // Only exact zeros count as open: -0.0 equals 0.
        {"NegativeZeroIsOpen", Rows(3, {M, -0.0f, M}), {F, M, -0.0f}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// BuildMaskChunks2D re-aligns each chunk the same way. {M, 0} already ends open and is copied,
// while {0, M} shifts by 1 into {F, 0}.
TEST(ChunkMasks, EveryChunkIsReAlignedAndAnEmptyOneRefused) {
  testing::LogCapture log;
  std::vector<std::vector<float>> flats;
  ASSERT_EQ(BuildMaskChunks2D({Rows(2, {M, 0}), Rows(2, {0, M})}, F, flats), 0);
  EXPECT_EQ(flats, (std::vector<std::vector<float>>{{M, 0}, {F, 0}}));
  // One empty chunk fails the whole call and leaves flats empty, even though the first chunk was
  // fine.
  EXPECT_EQ(BuildMaskChunks2D({Rows(2, {M, 0}), MaskRows{}}, F, flats), -1);
  EXPECT_TRUE(flats.empty());
  EXPECT_TRUE(log.Has("a mask chunk of 0 x 0 with 0 values cannot be re-aligned", "OmniModel"));
}

// The starting decode mask, the window it must fit, how many keys are valid, and the mask expected
// back.
struct DecodeMaskCase {
  const char* name;
  std::vector<float> mask;
  int64_t cache_len;
  int64_t valid;
  std::vector<float> expected;
};

void PrintTo(const DecodeMaskCase& c, std::ostream* out) { *out << c.name; }

class DecodeMask : public ::testing::TestWithParam<DecodeMaskCase> {};

TEST_P(DecodeMask, FitsTheWindowAndOpensTheLastValidKeys) {
  DecodeMaskCase c = GetParam();
  // The mask is cut or grown to cache_len, new slots take M, and the last min(valid, cache_len)
  // slots are set to 0. Earlier slots keep their old values, so {1..7} in a window of 5 becomes
  // {1, 2, 3, 4, 0}.
  CreateAttentionMask(c.mask, c.cache_len, c.valid);
  EXPECT_EQ(c.mask, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DecodeMask,
    ::testing::ValuesIn(std::vector<DecodeMaskCase>{
        {"FreshMask", {}, 5, 2, {M, M, M, 0, 0}},
        {"LongerMaskIsCutKeepingItsValues", {1, 2, 3, 4, 5, 6, 7}, 5, 1, {1, 2, 3, 4, 0}},
        {"MoreValidThanTheWindowOpensAll", {}, 3, 9, {0, 0, 0}},
        {"NothingValid", {}, 3, 0, {M, M, M}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// padded and pad are checked only when result is 0, and the log message only when it is -1.
struct PlanCase {
  const char* name;
  int64_t tokens;
  int64_t chunk;
  int64_t cache_len;
  int32_t result;
  int64_t padded;
  int64_t pad;
  const char* message;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class PromptPlanning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PromptPlanning, PadsToWholeChunksThatFitTheWindow) {
  const PlanCase& c = GetParam();
  testing::LogCapture log;
  PromptPlan plan;
  // 300 ids in chunks of 256 round up to 512, so 212 padding rows and 2 chunks.
  ASSERT_EQ(PlanPrompt(c.tokens, c.chunk, c.cache_len, plan), c.result);
  if (c.result == 0) {
    EXPECT_EQ(plan.padded, c.padded);
    EXPECT_EQ(plan.pad, c.pad);
    // The number of chunks is always the padded length over the chunk, so padding yields whole
    // chunks.
    EXPECT_EQ(plan.chunks, c.padded / c.chunk);
  } else {
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << "expected: " << c.message;
  }
}

// The cases show the two limits: at least 20 window positions must stay free after the ids, and
// the padded length must not pass the window. 980 ids leave 20 free but pad to 1024 > 1000.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptPlanning,
    ::testing::ValuesIn(std::vector<PlanCase>{
        {"TwoChunksWithLeftPadding", 300, 256, 2048, 0, 512, 212, ""},
        {"TwentyPositionsLeftIsAccepted", 2028, 256, 2048, 0, 2048, 20, ""},
        {"NineteenPositionsLeftIsRefused", 2029, 256, 2048, -1, 0, 0,
         "Please reduce your input length."},
        // 980 ids leave 20 positions, but four chunks of 256 would overrun a window of 1000.
        {"PaddedPastAWindowThatIsNoMultipleOfTheChunk", 980, 256, 1000, -1, 0, 0,
         "Please reduce your input length."},
        {"WholeChunksInsideSuchAWindow", 768, 256, 1000, 0, 768, 0, ""},
        {"NoIds", 0, 256, 2048, -1, 0, 0,
         "a prompt of 0 ids cannot run in chunks of 256 over a window of 2048"},
        {"NoChunk", 10, 0, 2048, -1, 0, 0,
         "a prompt of 10 ids cannot run in chunks of 0 over a window of 2048"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaddedPrompt, PaddingRowsComeFirstAtPositionOneAndThePromptFillsTheWindowEnd) {
  PromptPlan plan;
  // 3 ids in chunks of 2 pad to 4, with one padding row.
  ASSERT_EQ(PlanPrompt(3, 2, 28, plan), 0);
  // Three axes, each holding one batch of positions 0, 1, 2, which is the [3][1][3] shape
  // PadPrompt wants.
  const PositionIds positions(3, {{0, 1, 2}});
  PaddedPrompt padded;
  ASSERT_EQ(PadPrompt(positions, plan, padded), 0);
  for (const auto& axis : padded.position_ids) {
    EXPECT_EQ(axis[0], (std::vector<int32_t>{1, 0, 1, 2}));
  }
  EXPECT_EQ(padded.key_valid, LastValid(28, 3));
  ASSERT_EQ(padded.causal_mask.rows, 4);
  ASSERT_EQ(padded.causal_mask.cols, 28);
  // Row 0 is padding and opens nothing. The prompt's rows sit on window columns 25–27, and each
  // opens the prompt keys up to its own column.
  const std::vector<std::vector<int64_t>> open = {{}, {25}, {25, 26}, {25, 26, 27}};
  for (int64_t r = 0; r < 4; ++r) {
    std::vector<int64_t> columns;
    for (int64_t j = 0; j < 28; ++j) {
      if (padded.causal_mask.Row(r)[j] == 0.0f) columns.push_back(j);
    }
    EXPECT_EQ(columns, open[r]) << "row " << r;
  }
}

TEST(PaddedPrompt, RefusesPositionsOfAnotherLength) {
  testing::LogCapture log;
  PromptPlan plan;
  ASSERT_EQ(PlanPrompt(3, 2, 28, plan), 0);
  PaddedPrompt padded;
  // Two positions against a plan for three ids are refused.
  EXPECT_EQ(PadPrompt(PositionIds(3, {{0, 1}}), plan, padded), -1);
  EXPECT_TRUE(log.Has("the position ids are no [3][1][3] table of the prompt", "OmniModel"));
}

TEST(AnswerOpening, MediaBlockGoesBeforeTheLastFiveIds) {
  testing::LogCapture log;
  std::vector<int32_t> ids = {1, 2, 3, 4, 5, 6};
  // The block goes in before the last five ids, so 9, 9 lands after the 1.
  ASSERT_EQ(InsertBeforeAnswerOpening(ids, {9, 9}), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 9, 9, 2, 3, 4, 5, 6}));
  std::vector<int32_t> short_ids = {1, 2, 3, 4};
  // Fewer than five ids is refused, and the ids are left as they were.
  EXPECT_EQ(InsertBeforeAnswerOpening(short_ids, {9}), -1);
  EXPECT_EQ(short_ids, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(log.Has("the prompt has 4 ids, fewer than the 5 that open the answer", "OmniModel"));
}

TEST(Splits, CutEqualChunksInOrder) {
  std::vector<PositionIds> positions;
  // Splitting cuts the last axis, L = 4, into 2 pieces per axis. Chunk 1 takes positions 3 and 4
  // of each axis.
  ASSERT_EQ(SplitPositionIds({{{1, 2, 3, 4}}, {{5, 6, 7, 8}}, {{9, 10, 11, 12}}}, 2, positions), 0);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[1], (PositionIds{{{3, 4}}, {{7, 8}}, {{11, 12}}}));
  std::vector<MaskRows> masks;
  // Three rows of 2 into 3 chunks gives one row each, so the last holds row 2, {5, 6}.
  ASSERT_EQ(SplitCausalMask(Rows(2, {1, 2, 3, 4, 5, 6}), 3, masks), 0);
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[2].values, (std::vector<float>{5, 6}));
  EXPECT_EQ(masks[2].rows, 1);
  std::vector<std::vector<float>> embeds;
  // Four rows into 2 chunks, and each chunk is flattened row-major: {1, 2} and {3, 4} become {1,
  // 2, 3, 4}.
  ASSERT_EQ(SplitInputsEmbeds({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 2, embeds), 0);
  EXPECT_EQ(embeds, (std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

// std::function lets each case call a different split with its own arguments and return only the
// status.
struct SplitErrorCase {
  const char* name;
  std::function<int32_t()> split;
  const char* message;
};

void PrintTo(const SplitErrorCase& c, std::ostream* out) { *out << c.name; }

class SplitErrors : public ::testing::TestWithParam<SplitErrorCase> {};

TEST_P(SplitErrors, AreFailuresWithTheirMessage) {
  const SplitErrorCase& c = GetParam();
  testing::LogCapture log;
  EXPECT_EQ(c.split(), -1);
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << "expected: " << c.message;
}

// This wrapper and the two below drop the split's output so a case lambda returns only the status
// code.
int32_t SplitPositions(const PositionIds& ids, int64_t chunks) {
  std::vector<PositionIds> out;
  return SplitPositionIds(ids, chunks, out);
}

int32_t SplitMask(const MaskRows& mask, int64_t chunks) {
  std::vector<MaskRows> out;
  return SplitCausalMask(mask, chunks, out);
}

int32_t SplitEmbeds(const std::vector<std::vector<float>>& rows, int64_t chunks) {
  std::vector<std::vector<float>> out;
  return SplitInputsEmbeds(rows, chunks, out);
}

// A well-formed [3][1][4] table, so the cases that use it fail on the chunk count alone.
const PositionIds kFour = {{{1, 2, 3, 4}}, {{1, 2, 3, 4}}, {{1, 2, 3, 4}}};

INSTANTIATE_TEST_SUITE_P(
    Splits, SplitErrors,
    ::testing::ValuesIn(std::vector<SplitErrorCase>{
        {"PositionsIntoNoChunk", [] { return SplitPositions(kFour, 0); }, "chunk_num must be > 0"},
        {"PositionsOfTwoAxes",
         [] {
           // Two axes instead of three.
           return SplitPositions({{{1}}, {{1}}}, 1);
         },
         "position_ids must have shape 3x1xL in dim0"},
        {"PositionsOfTwoBatches",
         [] {
           // The first axis holds two batch rows.
           return SplitPositions({{{1}, {1}}, {{1}}, {{1}}}, 1);
         },
         "position_ids must have shape 3x1xL in dim1"},
        {"NoPositions",
         [] {
           // Each axis is empty, so L is 0.
           return SplitPositions({{{}}, {{}}, {{}}}, 1);
         },
         "last dimension L must be > 0"},
        {"PositionAxesOfUnequalLength",
         [] {
           // The first axis has 2 positions, the others 1.
           return SplitPositions({{{1, 2}}, {{1}}, {{1}}}, 1);
         },
         "inconsistent last-dim length among rows"},
        {"PositionsNotDivisible", [] { return SplitPositions(kFour, 3); },
         "L must be divisible by chunk_num"},
        {"EmptyMask", [] { return SplitMask(MaskRows{}, 1); },
         "causal_mask must be shape [1,1,*,*]."},
        {"MaskShorterThanItsRows",
         [] {
           // This claims 2 x 2 but holds only 3 values.
           return SplitMask({2, 2, {0, 0, 0}}, 1);
         },
         "Inner rows have inconsistent length."},
        {"MaskIntoNoChunk",
         [] {
           // A valid one-row mask split into zero chunks.
           return SplitMask(Rows(1, {0, 0}), 0);
         },
         "chunk_num must be > 0."},
        {"MaskNotDivisible",
         [] {
           // Three rows cannot split into 2 equal chunks.
           return SplitMask(Rows(1, {0, 0, 0}), 2);
         },
         "q_len must be divisible by chunk_num."},
        {"EmbedsIntoNoChunk", [] { return SplitEmbeds({{1}}, 0); }, "chunk_num must be > 0"},
        {"EmbedsNotDivisible",
         [] {
           // Three embedding rows into 2 chunks.
           return SplitEmbeds({{1}, {2}, {3}}, 2);
         },
         "rows not divisible by num_chunks"},
        {"EmbedsOfUnequalWidth",
         [] {
           // Rows of width 2 and 1 cannot be flattened into one chunk.
           return SplitEmbeds({{1, 2}, {3}}, 1);
         },
         "embedding rows have unequal widths"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::lm_model::omni
