// A clip's chunks through a fake audio encoder: the inputs it is given in order, the rows kept of
// each chunk, and a failing run.
#include "lm_model/omni_model/audio_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// A full chunk keeps all 50 rows. A shorter chunk keeps fewer, so the rows EncodeAudioChunks drops
// show as gaps in the expected list.
constexpr int32_t kEncoderRows = 50;  // the shipped encoder's output rows per chunk

LogMel FeaturesOf(int32_t valid_frames) {
  LogMel mel;
  mel.values.resize(static_cast<size_t>(kMelBins) * kAudioMaxFrames);
  // Values cycle through 0 to 9972, so each chunk's first bin-0 value at index chunk *
  // kAudioChunkFrames differs from its neighbours' and identifies the chunk the encoder was
  // handed.
  for (size_t i = 0; i < mel.values.size(); ++i) mel.values[i] = static_cast<float>(i % 9973);
  mel.valid_frames = valid_frames;
  return mel;
}

// An encoder that answers every chunk with kEncoderRows rows {call, row, first mel value} and
// notes what it was given; it fails on the call named by fail_call.
struct FakeEncoder {
  int32_t fail_call = -1;
  std::vector<int32_t> frames_seen;
  std::vector<float> first_values_seen;
  // The returned run captures this, so the FakeEncoder must outlive it. The call number is the
  // count of earlier calls, starting at 0.
  AudioEncoderRun Run() {
    return [this](const AudioChunkInputs& inputs, std::vector<std::vector<float>>& rows) {
      const auto call = static_cast<int32_t>(frames_seen.size());
      frames_seen.push_back(inputs.frames);
      first_values_seen.push_back(inputs.mel[0]);
      // A failing call still records its inputs but appends no rows.
      if (call == fail_call) return -1;
      for (int32_t r = 0; r < kEncoderRows; ++r) {
        rows.push_back({static_cast<float>(call), static_cast<float>(r), inputs.mel[0]});
      }
      return 0;
    };
  }
};

// embeds starts with a marker row that must still be first afterwards, since the encoder's rows
// are appended after what the vector already holds. Each chunk keeps its first rows_kept rows; for
// example, 350 frames keep 50 and then 37.
TEST(EncodeAudioChunks, KeepsTheRowsOfEachChunksFramesInOrder) {
  const struct {
    int32_t valid_frames;
    std::vector<int32_t> frames;
    std::vector<int32_t> rows_kept;
  } cases[] = {
      {100, {100}, {25}},
      {200, {200}, {50}},
      {201, {200, 1}, {50, 0}},
      {350, {200, 150}, {50, 37}},
      {3000, std::vector<int32_t>(15, 200), std::vector<int32_t>(15, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valid_frames);
    const LogMel mel = FeaturesOf(c.valid_frames);
    FakeEncoder encoder;
    std::vector<std::vector<float>> embeds = {{-1.0f, -1.0f, -1.0f}};
    ASSERT_EQ(EncodeAudioChunks(mel, encoder.Run(), embeds), 0);
    EXPECT_EQ(encoder.frames_seen, c.frames);
    std::vector<std::vector<float>> expected = {{-1.0f, -1.0f, -1.0f}};
    for (size_t chunk = 0; chunk < c.frames.size(); ++chunk) {
      EXPECT_EQ(encoder.first_values_seen[chunk], mel.values[chunk * kAudioChunkFrames]);
      for (int32_t r = 0; r < c.rows_kept[chunk]; ++r) {
        expected.push_back({static_cast<float>(chunk), static_cast<float>(r),
                            mel.values[chunk * kAudioChunkFrames]});
      }
    }
    EXPECT_EQ(embeds, expected);
    // The rows appended, not counting the marker, equal the prompt's placeholder count for the
    // same clip.
    EXPECT_EQ(embeds.size() - 1, static_cast<size_t>(AudioPlaceholderCount(c.valid_frames)));
  }
}

// 600 frames make 3 chunks. The failure on call 1, the second call, is logged as chunk 2 of 3. No
// third call follows, and only the first chunk's 50 rows remain.
TEST(EncodeAudioChunks, AFailedRunEndsTheClipAfterTheEarlierChunksRows) {
  const LogMel mel = FeaturesOf(600);
  FakeEncoder encoder;
  encoder.fail_call = 1;
  std::vector<std::vector<float>> embeds;
  testing::LogCapture log;
  EXPECT_EQ(EncodeAudioChunks(mel, encoder.Run(), embeds), -1);
  EXPECT_TRUE(log.Has("AudioDnnModelInfer audio_tower failed (chunk 2 of 3)", "OmniModel"))
      << log.Dump();
  EXPECT_EQ(encoder.frames_seen.size(), 2u);
  EXPECT_EQ(embeds.size(), static_cast<size_t>(kEncoderRows));
}

// Frame counts outside 1 to 3000 are refused before the encoder is called, and embeds stays empty.
TEST(EncodeAudioChunks, FeaturesWithoutFramesOrPastTheWindowRunNothing) {
  const struct {
    int32_t valid_frames;
    const char* message;
  } cases[] = {
      {0, "audio features of 0 frames cannot be encoded (1 to 3000 frames can)"},
      {-1, "audio features of -1 frames cannot be encoded (1 to 3000 frames can)"},
      {3001, "audio features of 3001 frames cannot be encoded (1 to 3000 frames can)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valid_frames);
    const LogMel mel = FeaturesOf(c.valid_frames);
    FakeEncoder encoder;
    std::vector<std::vector<float>> embeds;
    testing::LogCapture log;
    EXPECT_EQ(EncodeAudioChunks(mel, encoder.Run(), embeds), -1);
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << log.Dump();
    EXPECT_TRUE(encoder.frames_seen.empty());
    EXPECT_TRUE(embeds.empty());
  }
}

// Half the conv frames, rounded down, are kept, but never more than the rows there are: 5 keeps 2
// and 100 keeps all 4. Zero or negative conv frames keep none. Kept rows go after the 9.0 marker.
TEST(ProcessAudioFeatures, KeepsHalfThePostConvolutionFramesOrEveryRowThereIs) {
  const std::vector<std::vector<float>> rows = {{0.0f}, {1.0f}, {2.0f}, {3.0f}};
  const struct {
    int32_t conv_frames;
    size_t kept;
  } cases[] = {{1, 0}, {2, 1}, {5, 2}, {8, 4}, {100, 4}, {0, 0}, {-4, 0}};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> embeds = {{9.0f}};
    ProcessAudioFeatures(rows, c.conv_frames, embeds);
    ASSERT_EQ(embeds.size(), c.kept + 1) << c.conv_frames;
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(embeds[i + 1], rows[i]);
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
