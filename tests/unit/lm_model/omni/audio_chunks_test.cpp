// The omni audio encoder's inputs: chunk lengths, frame masks, post-convolution frames and
// attention masks of the clip lengths that matter, the rows each chunk gives and the prompt's
// placeholder count.
#include "lm_model/omni_model/audio_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// Features whose value at (bin m, frame t) is m * 10000 + t, so a copy from the wrong place shows.
LogMel NumberedFeatures(int32_t valid_frames) {
  // The buffer holds the whole window of kMelBins rows by kAudioMaxFrames frames, one bin per row.
  // Frames past valid_frames are numbered too, so a chunk that copied beyond its own frames would
  // show nonzero values where it must hold zeros.
  LogMel mel;
  mel.values.resize(static_cast<size_t>(kMelBins) * kAudioMaxFrames);
  for (int64_t m = 0; m < kMelBins; ++m) {
    for (int32_t t = 0; t < kAudioMaxFrames; ++t) {
      mel.values[m * kAudioMaxFrames + t] = static_cast<float>(m * 10000 + t);
    }
  }
  mel.valid_frames = valid_frames;
  return mel;
}

// In this table, conv frames are the chunk's frames halved and rounded up, and rows are the conv
// frames halved and rounded down. For example, 150 frames give 75 conv frames and 37 rows.
struct ChunkCase {
  const char* name;
  int32_t valid_frames;
  int32_t chunks;
  int32_t last_frames;   // frames of the last chunk
  int32_t last_conv;     // its frames after the stride-2 convolution
  int32_t last_rows;     // its encoder output rows
  int32_t total_rows;    // rows of all chunks
  // Placeholders equal total_rows in every case but one_frame and two_frames, where 0 rows still
  // give 1 placeholder.
  int32_t placeholders;  // audio placeholder tokens of the prompt
};

// The chunk length is 200 frames in this table: 350 frames split as 200 plus 150, for 50 + 37 = 87
// rows, and 2999 frames end with a chunk of 199 frames that still gives 50 rows.
const ChunkCase kChunkCases[] = {
    {"one_frame", 1, 1, 1, 1, 0, 0, 1},
    {"two_frames", 2, 1, 2, 1, 0, 0, 1},
    {"three_frames", 3, 1, 3, 2, 1, 1, 1},
    {"half_a_second", 50, 1, 50, 25, 12, 12, 12},
    {"one_second", 100, 1, 100, 50, 25, 25, 25},
    {"one_frame_short_of_a_chunk", 199, 1, 199, 100, 50, 50, 50},
    {"exactly_one_chunk", 200, 1, 200, 100, 50, 50, 50},
    {"a_chunk_and_one_frame", 201, 2, 1, 1, 0, 50, 50},
    {"a_chunk_and_a_partial_one", 350, 2, 150, 75, 37, 87, 87},
    {"exactly_two_chunks", 400, 2, 200, 100, 50, 100, 100},
    {"whole_window", 3000, 15, 200, 100, 50, 750, 750},
    {"one_frame_short_of_the_window", 2999, 15, 199, 100, 50, 750, 750},
};

// Every chunk but the last must have the full kAudioChunkFrames. The last chunk's row count is
// checked separately, because in the one-chunk cases it is also the first chunk.
TEST(AudioChunks, LengthsRowsAndPlaceholdersOfEveryEdgeCase) {
  for (const ChunkCase& c : kChunkCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AudioChunkCount(c.valid_frames), c.chunks);
    int32_t rows = 0;
    for (int32_t i = 0; i < c.chunks; ++i) {
      const int32_t frames = AudioChunkFrames(c.valid_frames, i);
      EXPECT_EQ(frames, i + 1 < c.chunks ? kAudioChunkFrames : c.last_frames) << "chunk " << i;
      rows += AudioChunkOutputRows(frames);
    }
    EXPECT_EQ(AudioChunkOutputRows(c.last_frames), c.last_rows);
    EXPECT_EQ(rows, c.total_rows);
    EXPECT_EQ(AudioPlaceholderCount(c.valid_frames), c.placeholders);
  }
}

// One inputs object is reused across all cases and chunks. Each BuildAudioChunk therefore has to
// rewrite every element, including the zeros and closed values, and keep the buffer sizes fixed
// whatever the frame count.
TEST(AudioChunks, EveryChunkCopiesItsFramesAndMasksTheRest) {
  AudioChunkInputs inputs;
  for (const ChunkCase& c : kChunkCases) {
    SCOPED_TRACE(c.name);
    const LogMel mel = NumberedFeatures(c.valid_frames);
    for (int32_t i = 0; i < c.chunks; ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      ASSERT_EQ(BuildAudioChunk(mel, i, inputs), 0);
      const int32_t frames = i + 1 < c.chunks ? kAudioChunkFrames : c.last_frames;
      const int32_t conv = i + 1 < c.chunks ? kAudioAttentionSize : c.last_conv;
      EXPECT_EQ(inputs.frames, frames);
      EXPECT_EQ(inputs.conv_frames, conv);
      ASSERT_EQ(inputs.mel.size(), static_cast<size_t>(kMelBins * kAudioChunkFrames));
      ASSERT_EQ(inputs.frame_mask.size(), static_cast<size_t>(kAudioChunkFrames));
      ASSERT_EQ(inputs.attention.size(),
                static_cast<size_t>(kAudioAttentionSize * kAudioAttentionSize));
      for (int64_t m = 0; m < kMelBins; ++m) {
        for (int32_t t = 0; t < kAudioChunkFrames; ++t) {
          // Frame t of chunk i must hold source frame i * kAudioChunkFrames + t of the same bin.
          // Frames past the chunk's length must hold 0.
          const float expected =
              t < frames ? static_cast<float>(m * 10000 + i * kAudioChunkFrames + t) : 0.0f;
          ASSERT_EQ(inputs.mel[m * kAudioChunkFrames + t], expected)
              << "bin " << m << " frame " << t;
        }
      }
      for (int32_t t = 0; t < kAudioChunkFrames; ++t) {
        ASSERT_EQ(inputs.frame_mask[t], t < frames ? 1 : 0) << "frame " << t;
      }
      for (int32_t q = 0; q < kAudioAttentionSize; ++q) {
        for (int32_t k = 0; k < kAudioAttentionSize; ++k) {
          // A cell is open (0) only when both its query and its key fall within the conv frames.
          // Every other cell holds kAudioAttentionClosed.
          const float expected = q < conv && k < conv ? 0.0f : kAudioAttentionClosed;
          ASSERT_EQ(inputs.attention[q * kAudioAttentionSize + k], expected)
              << "query " << q << " key " << k;
        }
      }
    }
  }
}

// Refused chunks: an index below 0 or at or past the chunk count, features with no frames, more
// frames than the 3000-frame window, and a buffer shorter than 128 bins by 3000 frames.
TEST(AudioChunks, ChunksOutsideTheFeaturesAreRefused) {
  const struct {
    const char* name;
    int32_t valid_frames;
    int32_t chunk;
    size_t values;
    const char* message;
  } cases[] = {
      {"past_the_last", 201, 2, kMelBins * kAudioMaxFrames,
       "audio chunk 2 does not exist in features of 201 frames"},
      {"negative", 201, -1, kMelBins * kAudioMaxFrames,
       "audio chunk -1 does not exist in features of 201 frames"},
      {"no_frames", 0, 0, kMelBins * kAudioMaxFrames,
       "audio chunk 0 does not exist in features of 0 frames"},
      {"more_frames_than_the_window", 3001, 15, kMelBins * kAudioMaxFrames,
       "audio chunk 15 does not exist in features of 3001 frames"},
      {"short_features", 100, 0, 1000,
       "audio features of 1000 values are not 128 mel rows of 3000 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMel mel;
    mel.values.assign(c.values, 0.5f);
    mel.valid_frames = c.valid_frames;
    testing::LogCapture log;
    AudioChunkInputs inputs;
    EXPECT_EQ(BuildAudioChunk(mel, c.chunk, inputs), -1);
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
