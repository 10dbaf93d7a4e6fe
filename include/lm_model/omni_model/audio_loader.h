// Sound for the omni audio encoder: an audio file decoded, or samples the application feeds, as
// 16 kHz mono float samples of at most 30 seconds.
//
// Threads: no shared state; may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/sound_resampler.h"

namespace torv::lm_model::omni {

// Replaces samples with the first audio stream of the file at path (any format FFmpeg decodes),
// its channels averaged and resampled to kAudioSampleRate, at most kAudioMaxSampleCount. 0, or -1
// after one error line (samples then empty) when the file cannot be read, has no audio stream
// FFmpeg decodes, or yields no sample (an empty stream: the encoder needs at least one frame).
int32_t LoadAudioOffline(const std::string& path, std::vector<float>& samples);

// Appends count fed samples to samples, keeping at most kAudioMaxSampleCount in all (a warning line
// names what was dropped). 0; -1 after one error line, samples unchanged, when count is negative
// or the samples are null with a positive count. A count of 0 appends nothing: whether the request
// holds any sound is decided when it is preprocessed.
int32_t AppendOnlineSamples(const float* fed, int32_t count, std::vector<float>& samples);

}  // namespace torv::lm_model::omni
