// libFuzzer target for the omni model's media loaders: an input's first byte picks the loader (an
// audio file, a video with its sound track, a video without it), the rest is the file. FFmpeg's
// demuxers and decoders are its own; what is fuzzed here is our handling of whatever they give
// back: the reader, the wrappers, frame sampling, RGB conversion and pairs, and the resampler.
// Whatever the bytes, a loader fails cleanly or returns what its contract promises.
#include <mlog/mlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/video_loader.h"
#include "memory_file.h"

namespace omni = torv::lm_model::omni;

namespace {

void CheckVideo(const omni::OfflineVideo& video) {
  const size_t pairs = static_cast<size_t>(video.frames.count()) / 2;
  if (pairs == 0 || video.frames.patches().size() != pairs * omni::kPatchBlockFloats ||
      video.frame_numbers.size() != static_cast<size_t>(video.frames.count()) ||
      video.frames.count() > omni::kMaxVideoFrames || video.sound.size() > omni::kAudioMaxSampleCount ||
      (!video.sound_used && !video.sound.empty())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelOff);
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const torv::fuzz::MemoryFile file(data + 1, size - 1);
  if (file.fd < 0) return 0;
  switch (data[0] % 3) {
    case 0: {
      std::vector<float> samples;
      if (omni::LoadAudioOffline(file.Path(), samples) == 0 &&
          (samples.empty() || samples.size() > omni::kAudioMaxSampleCount)) {
        std::abort();
      }
      break;
    }
    default: {
      omni::OfflineVideo video;
      const auto sound = data[0] % 3 == 1 ? omni::VideoSound::kCollect : omni::VideoSound::kIgnore;
      if (omni::LoadVideoOffline(file.Path(), sound, video) == 0) CheckVideo(video);
      break;
    }
  }
  return 0;
}
