/*
 * Decodes a video into NV12 frames plus its sound track. The taker converts each sampled frame
 * once and appends it copies times, with its frame number repeated alongside. The load fails when
 * fewer than kMinVideoFrames frames result.
 */
#include "lm_model/omni_model/video_feeds.h"

#include "lm_model/omni_model/frame_sampling.h"
#include "lm_model/omni_model/sampled_video.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

int32_t DecodeVideoFeeds(const std::string& path, VideoFeeds& feeds) {
  Nv12Converter converter;
  // One converter is captured by reference and reused for every taken frame.
  const SampledFrameTaker keep = [&](const AVFrame& frame, int64_t number, int32_t copies) {
    Nv12Image image;
    if (converter.Convert(frame, image) != 0) return -1;
    feeds.frames.insert(feeds.frames.end(), static_cast<size_t>(copies), image);
    feeds.frame_numbers.insert(feeds.frame_numbers.end(), static_cast<size_t>(copies), number);
    return 0;
  };
  SampledVideoSound track;
  int64_t decoded_frames = 0;
  if (DecodeSampledVideo(path, VideoSound::kCollect, keep, track, decoded_frames) != 0) return -1;
  if (feeds.frames.size() < static_cast<size_t>(kMinVideoFrames)) {
    TORV_LOG_ERROR(kTag, "the video {} yields no pair of frames ({} frames decoded)", path,
                   decoded_frames);
    return -1;
  }
  feeds.sound = std::move(track.samples);
  return 0;
}

}  // namespace

int32_t LoadVideoFeeds(const std::string& path, VideoFeeds& feeds) {
  // feeds is reset before and again after a failure, so a failed load never returns the frames
  // taken before the error.
  feeds = VideoFeeds();
  if (DecodeVideoFeeds(path, feeds) != 0) {
    feeds = VideoFeeds();
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
