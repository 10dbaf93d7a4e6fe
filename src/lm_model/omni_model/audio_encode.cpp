/*
 * Runs the audio encoder chunk by chunk over log-mel features. Each chunk's output rows are
 * appended to one list of embeddings, trimmed to the rows its real frames account for.
 */
#include "lm_model/omni_model/audio_encode.h"

#include <algorithm>
#include <cstddef>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

}  // namespace

void ProcessAudioFeatures(const std::vector<std::vector<float>>& rows, int32_t conv_frames,
                          std::vector<std::vector<float>>& embeds) {
  // Keeps at most conv_frames / 2 rows, and a negative count keeps none: 51 conv frames keep 25
  // rows.
  const size_t keep = std::min(rows.size(), static_cast<size_t>(std::max(conv_frames / 2, 0)));
  embeds.insert(embeds.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep));
}

int32_t EncodeAudioChunks(const LogMel& mel, const AudioEncoderRun& run,
                          std::vector<std::vector<float>>& embeds) {
  if (mel.valid_frames <= 0 || mel.valid_frames > kAudioMaxFrames) {
    TORV_LOG_ERROR(kTag, "audio features of {} frames cannot be encoded (1 to {} frames can)",
                   mel.valid_frames, kAudioMaxFrames);
    return -1;
  }
  AudioChunkInputs inputs;
  std::vector<std::vector<float>> rows;
  const int32_t chunks = AudioChunkCount(mel.valid_frames);
  // embeds is only appended to; on a failed chunk the rows of earlier chunks stay in it.
  for (int32_t chunk = 0; chunk < chunks; ++chunk) {
    if (BuildAudioChunk(mel, chunk, inputs) != 0) return -1;
    rows.clear();
    if (run(inputs, rows) != 0) {
      TORV_LOG_ERROR(kTag, "AudioDnnModelInfer audio_tower failed (chunk {} of {})", chunk + 1,
                     chunks);
      return -1;
    }
    ProcessAudioFeatures(rows, inputs.conv_frames, embeds);
  }
  return 0;
}

}  // namespace torv::lm_model::omni
