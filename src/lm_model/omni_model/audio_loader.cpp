/*
 * Gets audio samples either by decoding the first audio stream of a file or by appending samples
 * fed by the caller, capped at kAudioMaxSampleCount.
 */
#include "lm_model/omni_model/audio_loader.h"

#include <algorithm>

#include "lm_model/omni_model/media_file.h"
#include "lm_model/omni_model/sound_track.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

int32_t DecodeAudioFile(const std::string& path, std::vector<float>& samples) {
  MediaFile file;
  if (file.Open(path) != MediaOpenStatus::kOpened) return -1;
  const int32_t stream = file.FirstStream(AVMEDIA_TYPE_AUDIO);
  if (stream < 0) {
    TORV_LOG_ERROR(kTag, "the audio file {} has no audio stream", path);
    return -1;
  }
  SoundTrack track;
  if (track.Open(*file.format()->streams[stream]) != 0) return -1;
  file.ReadPackets([&](const AVPacket& packet) {
    // Packets of other streams return true without decoding; the rest return what Decode reports.
    return packet.stream_index != stream || track.Decode(packet);
  });
  track.Finish();
  samples = std::move(track.samples());
  // A file that decodes to no samples counts as a failure.
  if (samples.empty()) {
    TORV_LOG_ERROR(kTag, "the audio file {} holds no sound", path);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t LoadAudioOffline(const std::string& path, std::vector<float>& samples) {
  samples.clear();
  if (DecodeAudioFile(path, samples) != 0) {
    // Cleared again so a failed load leaves no partial audio.
    samples.clear();
    return -1;
  }
  return 0;
}

int32_t AppendOnlineSamples(const float* fed, int32_t count, std::vector<float>& samples) {
  // A null pointer is accepted with a count of zero, which adds nothing.
  if (count < 0 || (fed == nullptr && count > 0)) {
    TORV_LOG_ERROR(kTag, "fed audio of {} samples at {} is refused", count,
                   static_cast<const void*>(fed));
    return -1;
  }
  // min keeps the subtraction from wrapping when samples already hold more than the cap; the
  // surplus over the cap is dropped while the call still returns 0.
  const size_t room = kAudioMaxSampleCount - std::min(samples.size(), kAudioMaxSampleCount);
  const size_t kept = std::min(static_cast<size_t>(count), room);
  if (kept < static_cast<size_t>(count)) {
    TORV_LOG_WARN(kTag, "fed audio past 30 seconds is dropped: {} of {} samples kept", kept, count);
  }
  samples.insert(samples.end(), fed, fed + kept);
  return 0;
}

}  // namespace torv::lm_model::omni
