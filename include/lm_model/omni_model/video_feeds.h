// A video file as the omni model's online feeds take it: the frames the offline road would sample
// (frame_sampling.h) as NV12 images, and the sound track as 16 kHz mono float samples. torv-cli's
// online demo feeds them through torv_omni_feed_video_online and torv_omni_feed_audio_online.
//
// Threads: no shared state; may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/nv12_image.h"

namespace torv::lm_model::omni {

struct VideoFeeds {
  std::vector<Nv12Image> frames;       // in order; a frame sampled twice is here twice
  std::vector<int64_t> frame_numbers;  // decoded frame number of each frame
  std::vector<float> sound;            // at most 30 seconds; empty without a sound track
};

// Decodes the video at path into feeds (emptied first). 0, or -1 with feeds left empty after the
// error lines of DecodeSampledVideo (sampled_video.h) or of a frame that cannot be converted
// (nv12_image.h), or a line saying the file yields fewer than two frames.
int32_t LoadVideoFeeds(const std::string& path, VideoFeeds& feeds);

}  // namespace torv::lm_model::omni
