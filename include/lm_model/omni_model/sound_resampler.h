// Decoded sound to the omni audio encoder's samples: every channel averaged into one, resampled to
// 16 kHz 32-bit float by FFmpeg's resampler. An audio file and a video's sound track both come
// through here, so one sound gives the same samples from either road.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/audio_format.h"
#include "lm_model/omni_model/media_handles.h"

namespace torv::lm_model::omni {

class SoundResampler {
 public:
  // Appends the frame's samples, converted, to samples, stopping at kAudioMaxSampleCount. The first
  // frame sets the resampler up for its channel layout (the usual layout for its channel count
  // when it names none), sample format and rate; a later frame of another count, format or rate
  // is skipped after a warning line, since the resampler reads planes as it was set up. 0, or -1
  // after one error line when no resampler can be made for the first frame (every later frame is
  // then refused without a line) or the conversion fails.
  int32_t Append(const AVFrame& frame, std::vector<float>& samples);

  // Appends what the resampler still holds at the end of the sound, up to kAudioMaxSampleCount.
  int32_t Flush(std::vector<float>& samples);

 private:
  int32_t SetUp(const AVFrame& frame);
  bool SameShape(const AVFrame& frame) const;
  int32_t Convert(const uint8_t** input, int input_samples, std::vector<float>& samples);

  ResamplerHandle resampler_;
  int input_rate_ = 0;
  int input_format_ = AV_SAMPLE_FMT_NONE;
  int input_channels_ = 0;
  bool set_up_failed_ = false;
};

}  // namespace torv::lm_model::omni
