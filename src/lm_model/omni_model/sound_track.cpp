/*
 * Decodes one audio stream packet by packet and appends each frame, resampled by SoundResampler,
 * to samples_ until Full. Open must succeed before Decode or Finish. Finish drains the decoder and
 * then the resampler.
 */
#include "lm_model/omni_model/sound_track.h"

#include "lm_model/omni_model/media_file.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

}  // namespace

int32_t SoundTrack::Open(const AVStream& stream) {
  if (OpenDecoder(stream, decoder_) != 0) return -1;
  frame_.reset(av_frame_alloc());
  if (!frame_) {
    TORV_LOG_ERROR(kTag, "no memory to decode the sound of stream {}", stream.index);
    return -1;
  }
  return 0;
}

// The result says whether more packets are still wanted.
bool SoundTrack::Decode(const AVPacket& packet) {
  if (!Full()) DecodeAndConvert(&packet);
  return !Full();
}

void SoundTrack::Finish() {
  // A full track skips draining, since nothing more would be kept.
  if (Full()) return;
  DecodeAndConvert(nullptr);
  resampler_.Flush(samples_);
}

void SoundTrack::DecodeAndConvert(const AVPacket* packet) {
  DecodePacket(*decoder_, packet, *frame_, [this](const AVFrame& frame) {
    // A frame the resampler cannot take is skipped as a damaged packet is.
    resampler_.Append(frame, samples_);
  });
}

}  // namespace torv::lm_model::omni
