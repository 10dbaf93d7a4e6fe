/*
 * Splits log-mel features into fixed-size chunks for the audio encoder and works out how many rows
 * each chunk yields. A chunk copies its frames out of every mel row and pads the rest with zeros.
 * It marks the real frames in a mask and opens a square of the attention grid for the frames left
 * after a stride-two step.
 */
#include "lm_model/omni_model/audio_chunks.h"

#include <algorithm>
#include <cstring>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Length after a stride-two step that keeps the first frame: 100 frames give 50, 101 give 51.
int32_t ConvFrames(int32_t frames) { return (frames - 1) / 2 + 1; }

}  // namespace

int32_t AudioChunkCount(int32_t valid_frames) {
  if (valid_frames <= 0) return 0;
  return (valid_frames + kAudioChunkFrames - 1) / kAudioChunkFrames;
}

int32_t AudioChunkFrames(int32_t valid_frames, int32_t chunk) {
  // Every chunk but the last is full; the last holds the remainder, or a full chunk when the count
  // divides evenly.
  if (chunk + 1 < AudioChunkCount(valid_frames)) return kAudioChunkFrames;
  const int32_t tail = valid_frames % kAudioChunkFrames;
  return tail == 0 ? kAudioChunkFrames : tail;
}

// A second halving after the first step: 101 frames give 51, then 25 rows.
int32_t AudioChunkOutputRows(int32_t frames) { return ConvFrames(frames) / 2; }

int32_t AudioPlaceholderCount(int32_t valid_frames) {
  if (valid_frames <= 0) return 0;
  // Gives the same count in one step: 101 valid frames give ((100 / 2 - 1) / 2) + 1 = 25.
  return ((valid_frames - 1) / 2 - 1) / 2 + 1;
}

int32_t BuildAudioChunk(const LogMel& mel, int32_t chunk, AudioChunkInputs& inputs) {
  const int32_t chunks = AudioChunkCount(mel.valid_frames);
  if (chunk < 0 || chunk >= chunks || mel.valid_frames > kAudioMaxFrames) {
    TORV_LOG_ERROR(kTag, "audio chunk {} does not exist in features of {} frames", chunk,
                   mel.valid_frames);
    return -1;
  }
  if (mel.values.size() != static_cast<size_t>(kMelBins) * kAudioMaxFrames) {
    TORV_LOG_ERROR(kTag, "audio features of {} values are not {} mel rows of {} frames",
                   mel.values.size(), kMelBins, kAudioMaxFrames);
    return -1;
  }
  const int32_t frames = AudioChunkFrames(mel.valid_frames, chunk);
  const int32_t offset = chunk * kAudioChunkFrames;
  inputs.mel.assign(static_cast<size_t>(kMelBins) * kAudioChunkFrames, 0.0f);
  for (int64_t m = 0; m < kMelBins; ++m) {
    std::memcpy(inputs.mel.data() + m * kAudioChunkFrames, mel.Row(m) + offset,
                sizeof(float) * static_cast<size_t>(frames));
  }
  inputs.frame_mask.assign(kAudioChunkFrames, 0);
  std::fill(inputs.frame_mask.begin(), inputs.frame_mask.begin() + frames, 1);
  const int32_t open = std::min(kAudioAttentionSize, ConvFrames(frames));
  inputs.attention.assign(static_cast<size_t>(kAudioAttentionSize) * kAudioAttentionSize,
                          kAudioAttentionClosed);
  for (int32_t q = 0; q < open; ++q) {
    std::fill_n(inputs.attention.begin() + q * kAudioAttentionSize, open, 0.0f);
  }
  inputs.frames = frames;
  inputs.conv_frames = ConvFrames(frames);
  return 0;
}

}  // namespace torv::lm_model::omni
