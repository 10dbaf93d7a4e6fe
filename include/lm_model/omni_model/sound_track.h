// One audio stream of a media file decoded into the audio encoder's samples (16 kHz mono float,
// at most kAudioMaxSampleCount): the audio file loader and the video loader's sound track share it.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "lm_model/omni_model/media_handles.h"
#include "lm_model/omni_model/sound_resampler.h"

namespace torv::lm_model::omni {

class SoundTrack {
 public:
  // Opens a decoder for the stream. 0, or -1 after one error line.
  int32_t Open(const AVStream& stream);

  // Decodes one packet of the stream and appends its samples; frames the decoder refuses are
  // skipped. False once the samples have reached kAudioMaxSampleCount: nothing more is collected.
  bool Decode(const AVPacket& packet);

  // Drains the decoder and the resampler at the end of the stream.
  void Finish();

  bool Full() const { return samples_.size() >= kAudioMaxSampleCount; }
  std::vector<float>& samples() { return samples_; }

 private:
  void DecodeAndConvert(const AVPacket* packet);

  CodecContextHandle decoder_;
  FrameHandle frame_;
  SoundResampler resampler_;
  std::vector<float> samples_;
};

}  // namespace torv::lm_model::omni
