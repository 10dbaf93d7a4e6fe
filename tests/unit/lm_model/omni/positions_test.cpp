// Three-axis position ids of omni prompts against tables worked out by hand from the rules (text
// advances all axes, an image token carries its merged patch's time, row and column, the end
// marker follows the block's largest position), the chunk boundaries of a two-second interleave,
// and the prompts whose media blocks disagree with their media.
#include "lm_model/omni_model/positions.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lm_model/omni_model/omni_tokens.h"
#include "support/log_capture.h"
#include "unit/lm_model/omni/rope_media.h"

namespace torv::lm_model::omni {
namespace {

using testing_media::WithImage;
using testing_media::WithVideo;

constexpr int32_t T = 100;  // any text token
constexpr int32_t VS = kVisionStartId;
constexpr int32_t VE = kVisionEndId;
constexpr int32_t IP = kImagePadId;
constexpr int32_t VP = kVideoPadId;
constexpr int32_t AS = kAudioStartId;
constexpr int32_t AE = kAudioEndId;
constexpr int32_t AP = kAudioPadId;

struct RopeCase {
  const char* name;
  std::vector<int32_t> ids;
  RopeMedia media;
  std::vector<int32_t> time;
  std::vector<int32_t> height;
  std::vector<int32_t> width;
};

void PrintTo(const RopeCase& c, std::ostream* out) { *out << c.name; }

std::vector<RopeCase> RopeCases() {
  return {
      {"TextAndAudioCountOnEveryAxis",
       {T, AS, AP, AP, AE, T},
       [] {
         RopeMedia m;
         m.audio_token_count = 2;
         return m;
       }(),
       {0, 1, 2, 3, 4, 5},
       {0, 1, 2, 3, 4, 5},
       {0, 1, 2, 3, 4, 5}},
      // Grid 1 x 4 x 4 merges into 2 x 2 tokens at time 3, rows 3..4, columns 3..4; the end
      // marker follows the largest of them.
      {"OneFrameImage",
       {T, T, VS, IP, IP, IP, IP, VE, T},
       WithImage({1, 4, 4}),
       {0, 1, 2, 3, 3, 3, 3, 5, 6},
       {0, 1, 2, 3, 3, 4, 4, 5, 6},
       {0, 1, 2, 3, 4, 3, 4, 5, 6}},
      // Two frames are 25 time steps apart; the end marker follows the second frame's time.
      {"TwoFrameImage",
       {T, VS, IP, IP, IP, IP, IP, IP, IP, IP, VE},
       WithImage({2, 4, 4}),
       {0, 1, 2, 2, 2, 2, 27, 27, 27, 27, 28},
       {0, 1, 2, 2, 3, 3, 2, 2, 3, 3, 28},
       {0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 28}},
      {"AudioThenImage",
       {T, T, AS, AP, AP, AP, AE, VS, IP, IP, IP, IP, VE, T},
       WithImage({1, 4, 4}, 3),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 10, 11},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 10, 11},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11}},
      // Frame groups of 2 seconds are 50 time steps apart.
      {"VideoWithoutSound",
       {T, VS, VP, VP, VE, T},
       WithVideo({2, 2, 2}, 2.0f, 0, false),
       {0, 1, 2, 52, 53, 54},
       {0, 1, 2, 2, 53, 54},
       {0, 1, 2, 2, 53, 54}},
      // Both start markers share a position; the first video token, then the three audio tokens
      // of the first two seconds, then the second video token; both end markers follow the
      // largest position, 53.
      {"VideoWithItsSoundTrack",
       {T, T, VS, AS, VP, AP, AP, AP, VP, AE, VE, T},
       WithVideo({2, 2, 2}, 2.0f, 3, true),
       {0, 1, 2, 2, 3, 3, 4, 5, 53, 54, 54, 55},
       {0, 1, 2, 2, 3, 3, 4, 5, 3, 54, 54, 55},
       {0, 1, 2, 2, 3, 3, 4, 5, 3, 54, 54, 55}},
  };
}

class RopeIndex : public ::testing::TestWithParam<RopeCase> {};

TEST_P(RopeIndex, GivesTheHandWorkedPositionsOnEachAxis) {
  const RopeCase& c = GetParam();
  PositionIds ids;
  ASSERT_EQ(GetRopeIndex(c.ids, c.media, ids), 0);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0][0], c.time) << "time";
  EXPECT_EQ(ids[1][0], c.height) << "height";
  EXPECT_EQ(ids[2][0], c.width) << "width";
}

INSTANTIATE_TEST_SUITE_P(Prompts, RopeIndex, ::testing::ValuesIn(RopeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// 10 text tokens, an image of grid 1 x 32 x 32 (256 tokens) and 5 text tokens.
TEST(RopeIndexOfAFullImage, FullImageBlockSitsAtOnePlaceInTimeAndSpansTheGrid) {
  std::vector<int32_t> ids(10, T);
  ids.push_back(VS);
  ids.insert(ids.end(), 256, IP);
  ids.push_back(VE);
  ids.insert(ids.end(), 5, T);
  PositionIds pos;
  ASSERT_EQ(GetRopeIndex(ids, WithImage({1, 32, 32}), pos), 0);
  ASSERT_EQ(pos[0][0].size(), ids.size());
  for (int32_t k = 0; k <= 10; ++k) {
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(pos[axis][0][k], k) << "token " << k;
  }
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const size_t k = 11 + y * 16 + x;
      EXPECT_EQ(pos[0][0][k], 11) << "token " << k;
      EXPECT_EQ(pos[1][0][k], 11 + y) << "token " << k;
      EXPECT_EQ(pos[2][0][k], 11 + x) << "token " << k;
    }
  }
  const std::vector<int32_t> tail = {27, 28, 29, 30, 31, 32};
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(std::vector<int32_t>(pos[axis][0].end() - 6, pos[axis][0].end()), tail);
  }
}

struct RefusedCase {
  const char* name;
  std::vector<int32_t> ids;
  RopeMedia media;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RopeIndexRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RopeIndexRefuses, PromptsWhoseBlocksDisagreeWithTheirMedia) {
  const RefusedCase& c = GetParam();
  testing::LogCapture log;
  PositionIds pos;
  EXPECT_EQ(GetRopeIndex(c.ids, c.media, pos), -1);
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << "expected: " << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, RopeIndexRefuses,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        // User text holding one image placeholder more than the grid gives.
        {"ExtraImagePlaceholder",
         {T, VS, IP, IP, IP, IP, IP, VE, T},
         WithImage({1, 4, 4}),
         "the image block at token 2 does not hold its 4 placeholders"},
        {"MissingImagePlaceholder",
         {T, VS, IP, IP, IP, VE, T},
         WithImage({1, 4, 4}),
         "the image block at token 2 does not hold its 4 placeholders"},
        {"ImageWithoutEndMarker",
         {T, VS, IP, IP, IP, IP, T},
         WithImage({1, 4, 4}),
         "the image block at token 2 does not hold its 4 placeholders"},
        {"OddGrid",
         {T, VS, IP, IP, IP, VE},
         WithImage({1, 3, 4}),
         "the image grid 1 x 3 x 4 is no grid of merged patches"},
        {"ImageBlockWithoutImage",
         {T, VS, IP, IP, IP, IP, VE},
         WithVideo({2, 2, 2}, 2.0f, 0, false),
         "the image grid 0 x 0 x 0 is no grid of merged patches"},
        {"AudioBlockWithoutAudioTokens",
         {T, AS, AP, AE, VS, IP, IP, IP, IP, VE},
         WithImage({1, 4, 4}),
         "audio placeholders at token 2 but 0 audio tokens"},
        {"SegmentWithoutPlaceholders",
         {T, AS, AE, T},
         WithImage({1, 2, 2}, 1),
         "media segment 1 of 1 has no placeholders after token 0"},
        {"VideoSecondsNotANumber",
         {T, VS, VP, VP, VE},
         WithVideo({2, 2, 2}, std::numeric_limits<float>::quiet_NaN(), 0, false),
         "a video grid of nan seconds per frame group has no time positions"},
        {"SoundTrackStretchOutOfOrder",
         {T, T, VS, AS, VP, VP, AP, AP, AP, AE, VE, T},
         WithVideo({2, 2, 2}, 2.0f, 3, true),
         "the video block with its sound track at token 4 does not hold its 5 placeholders"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
  const char* name;
  std::vector<int32_t> positions;
  int64_t per_chunk;
  int64_t origin;
  std::vector<std::pair<int64_t, int64_t>> chunks;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class ChunkedIndex : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedIndex, CutsWhereTheValuesPassEachMultipleOfTheChunk) {
  const ChunkCase& c = GetParam();
  EXPECT_EQ(GetChunkedIndex(c.positions, c.per_chunk, c.origin), c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ChunkedIndex,
    ::testing::ValuesIn(std::vector<ChunkCase>{
        {"Boundaries", {0, 10, 49, 50, 99, 100, 160}, 50, 0, {{0, 3}, {3, 5}, {5, 6}, {6, 7}}},
        {"EmptyGivesOneEmptyChunk", {}, 50, 0, {{0, 0}}},
        {"JumpOverSeveralBoundariesCutsOnce", {0, 200}, 50, 0, {{0, 1}, {1, 2}}},
        {"OriginShiftsTheBoundaries", {100, 120, 150, 151}, 50, 100, {{0, 2}, {2, 4}}},
        {"FirstValuePastTheFirstBoundary", {60, 61}, 50, 0, {{0, 0}, {0, 2}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Runs of (placeholder, count) in the order a video block with its sound track holds them.
struct InterleaveCase {
  const char* name;
  Grid grid;
  float seconds;
  int32_t audio_tokens;
  std::vector<std::pair<int32_t, int64_t>> runs;
};

void PrintTo(const InterleaveCase& c, std::ostream* out) { *out << c.name; }

class Interleave : public ::testing::TestWithParam<InterleaveCase> {};

TEST_P(Interleave, AlternatesTwoSecondStretchesThatThePositionsAccept) {
  const InterleaveCase& c = GetParam();
  const RopeMedia media = WithVideo(c.grid, c.seconds, c.audio_tokens, true);
  std::vector<int32_t> placeholders;
  ASSERT_EQ(InterleavedPlaceholders(media, placeholders), 0);
  std::vector<int32_t> expected;
  for (const auto& [id, count] : c.runs) expected.insert(expected.end(), count, id);
  EXPECT_EQ(placeholders, expected);
  // The prompt the model builds around them must be the one its positions walk.
  std::vector<int32_t> ids = {T, VS, AS};
  ids.insert(ids.end(), placeholders.begin(), placeholders.end());
  ids.insert(ids.end(), {AE, VE, T});
  PositionIds positions;
  EXPECT_EQ(GetRopeIndex(ids, media, positions), 0);
}

// A frame pair stands for g seconds at 25 time steps a second; stretches are 50 steps long.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Interleave,
    ::testing::Values(
        // Five one-second pairs of 4 tokens and five seconds of sound: pairs 0-1, 2-3 and 4 with
        // 50, 50 and 25 audio tokens.
        InterleaveCase{"FiveSecondsOfBoth",
                       {5, 4, 4},
                       1.0f,
                       125,
                       {{VP, 8}, {AP, 50}, {VP, 8}, {AP, 50}, {VP, 4}, {AP, 25}}},
        // A sound longer than the frames keeps its stretches after the last frame's.
        InterleaveCase{"SoundOutlastsTheFrames", {1, 4, 4}, 1.0f, 120, {{VP, 4}, {AP, 120}}},
        // Frames longer than the sound: the later stretches hold video only.
        InterleaveCase{"FramesOutlastTheSound",
                       {4, 4, 4},
                       1.0f,
                       30,
                       {{VP, 8}, {AP, 30}, {VP, 8}}},
        // Two seconds per pair put every pair in a stretch of its own.
        InterleaveCase{"TwoSecondsPerPair",
                       {2, 4, 4},
                       2.0f,
                       60,
                       {{VP, 4}, {AP, 50}, {VP, 4}, {AP, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interleave, RefusesAVideoWithoutSoundOrAGridThatDoesNotMerge) {
  std::vector<int32_t> placeholders;
  testing::LogCapture log;
  EXPECT_EQ(InterleavedPlaceholders(WithVideo({2, 4, 4}, 1.0f, 0, true), placeholders), -1);
  EXPECT_TRUE(log.HasFragment("needs audio tokens, not 0")) << log.Dump();
  EXPECT_EQ(InterleavedPlaceholders(WithVideo({2, 3, 4}, 1.0f, 10, true), placeholders), -1);
  EXPECT_TRUE(log.HasFragment("is no grid of merged patches")) << log.Dump();
}

TEST(PositionList, NextStartFollowsTheLargestValueOfTheLastBlock) {
  PositionList list;
  EXPECT_EQ(GetStFromList(list), 0);
  AppendLlmPositionIds(list, 3, 0);
  EXPECT_EQ(GetStFromList(list), 3);
  list.push_back(GetLlmPosIdsForVision(3, 2, {0, 25}, 4, 6));
  EXPECT_EQ(list.back()[0].size(), 12u);
  EXPECT_EQ(GetStFromList(list), 29);  // time 3 + 25 beats row 4 and column 5
  AppendLlmPositionIds(list, 0, 40);   // an empty block would reset the next start
  EXPECT_EQ(GetStFromList(list), 29);
}

}  // namespace
}  // namespace torv::lm_model::omni
