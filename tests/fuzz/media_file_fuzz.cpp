// libFuzzer target for the omni model's media loaders: an input's first byte picks the loader (an
// audio file, a video with its sound track, a video without it, a video as torv-cli's online demo
// feeds it), the rest is the file. FFmpeg's
// demuxers and decoders are its own; what is fuzzed here is our handling of whatever they give
// back: the reader, the wrappers, frame sampling, RGB and NV12 conversion, pairs, and the
// resampler. Whatever the bytes, a loader fails cleanly or returns what its contract promises.
#include <mlog/mlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/video_feeds.h"
#include "lm_model/omni_model/video_loader.h"
#include "memory_file.h"

namespace omni = torv::lm_model::omni;

namespace {

void CheckVideo(const omni::OfflineVideo& video) {
  const size_t pairs = static_cast<size_t>(video.frames.count()) / 2;
  if (pairs == 0 || video.frames.patches().size() != pairs * omni::kPatchBlockFloats ||
      video.frame_numbers.size() != static_cast<size_t>(video.frames.count()) ||
      video.frames.count() > omni::kMaxVideoFrames ||
      video.sound.size() > omni::kAudioMaxSampleCount ||
      (!video.sound_used && !video.sound.empty())) {
    std::abort();
  }
}

void CheckFeeds(const omni::VideoFeeds& feeds) {
  if (feeds.frames.size() < 2 || feeds.frames.size() > static_cast<size_t>(omni::kMaxVideoFrames) ||
      feeds.frame_numbers.size() != feeds.frames.size() ||
      feeds.sound.size() > omni::kAudioMaxSampleCount) {
    std::abort();
  }
  for (const omni::Nv12Image& image : feeds.frames) {
    if (image.width <= 0 || image.height <= 0 || image.width % 2 != 0 || image.height % 2 != 0 ||
        image.bytes.size() != static_cast<size_t>(image.width) * image.height * 3 / 2) {
      std::abort();
    }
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
  switch (data[0] % 4) {
    case 0: {
      std::vector<float> samples;
      if (omni::LoadAudioOffline(file.Path(), samples) == 0 &&
          (samples.empty() || samples.size() > omni::kAudioMaxSampleCount)) {
        std::abort();
      }
      break;
    }
    case 3: {
      omni::VideoFeeds feeds;
      if (omni::LoadVideoFeeds(file.Path(), feeds) == 0) CheckFeeds(feeds);
      break;
    }
    default: {
      omni::OfflineVideo video;
      const auto sound = data[0] % 4 == 1 ? omni::VideoSound::kCollect : omni::VideoSound::kIgnore;
      if (omni::LoadVideoOffline(file.Path(), sound, video) == 0) CheckVideo(video);
      break;
    }
  }
  return 0;
}
