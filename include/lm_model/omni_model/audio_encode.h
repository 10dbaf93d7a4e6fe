// A clip's features through the omni audio encoder, chunk by chunk, into the audio features the
// prompt's audio placeholders receive. The encoder is a callback, so the model plugs its pack in
// and tests a fake.
//
// Threads: the calling thread only; the callback runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lm_model/omni_model/audio_chunks.h"
#include "lm_model/omni_model/log_mel.h"

namespace torv::lm_model::omni {

// Runs the audio encoder on one chunk's inputs and hands back its output rows in order (all of
// them; the caller keeps the chunk's share). 0, or non-zero when the run failed (after its own
// error line).
using AudioEncoderRun =
    std::function<int32_t(const AudioChunkInputs& inputs, std::vector<std::vector<float>>& rows)>;

// Appends to embeds the first conv_frames / 2 of rows, or all of them when there are fewer: with
// the encoder's pooling of 2, the rows that hold the chunk's frames.
void ProcessAudioFeatures(const std::vector<std::vector<float>>& rows, int32_t conv_frames,
                          std::vector<std::vector<float>>& embeds);

// Runs every chunk of mel through run in order and appends each chunk's rows to embeds. 0, or -1
// after one error line: before any run when mel has no frames or more than the window's 3000;
// when a chunk cannot be built or a run fails ("AudioDnnModelInfer audio_tower failed"), the
// rows of the chunks before it stay appended.
int32_t EncodeAudioChunks(const LogMel& mel, const AudioEncoderRun& run,
                          std::vector<std::vector<float>>& embeds);

}  // namespace torv::lm_model::omni
