/*
 * Loads a video for offline use. Each sampled frame is converted to packed RGB24 at its own size
 * and added to video.frames copies times, with its frame number repeated to match; sound is
 * collected when asked. RgbConverter keeps one scaler, which sws_getCachedContext reuses while
 * frame size and format stay the same. A failed conversion or add, a decoding failure, or no
 * patches at all empties video and returns -1.
 */
#include "lm_model/omni_model/video_loader.h"

#include <opencv2/core/mat.hpp>

#include "lm_model/omni_model/media_file.h"
#include "lm_model/omni_model/sampled_video.h"
#include "utils/log.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Converts decoded frames to packed red, green, blue of the same size, bicubic as the model's
// video road has always been.
class RgbConverter {
 public:
  // rgb = the frame's pixels as an 8-bit three-channel matrix over the converter's own buffer
  // (its rows may be padded). 0, or -1 after one error line.
  int32_t Convert(const AVFrame& frame, cv::Mat& rgb) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // release hands the old context to sws_getCachedContext, which returns it or a replacement;
    // reset takes ownership back.
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height, format,
                                       frame.width, frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                       nullptr, nullptr, nullptr));
    // The matrix given out by the previous call points into the buffer freed here, so it is usable
    // only until the next Convert.
    rgb_.reset(av_frame_alloc());
    int status = scaler_ && rgb_ ? 0 : AVERROR(EINVAL);
    if (status >= 0) {
      rgb_->format = AV_PIX_FMT_RGB24;
      rgb_->width = frame.width;
      rgb_->height = frame.height;
      status = av_frame_get_buffer(rgb_.get(), 0);
    }
    if (status >= 0) {
      status = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, rgb_->data,
                         rgb_->linesize);
    }
    if (status < 0) {
      TORV_LOG_ERROR(kTag, "a decoded frame of {} x {} {} cannot be converted to RGB: {}",
                     frame.width, frame.height,
                     av_get_pix_fmt_name(format) != nullptr ? av_get_pix_fmt_name(format) : "?",
                     MediaErrorText(status));
      return -1;
    }
    // The matrix wraps rgb_'s buffer, using its line size as the row step, without copying.
    rgb = cv::Mat(frame.height, frame.width, CV_8UC3, rgb_->data[0],
                  static_cast<size_t>(rgb_->linesize[0]));
    return 0;
  }

 private:
  ScalerHandle scaler_;
  FrameHandle rgb_;
};

}  // namespace

int32_t LoadVideoOffline(const std::string& path, VideoSound sound, OfflineVideo& video) {
  video = OfflineVideo();
  RgbConverter converter;
  bool frame_failed = false;
  const SampledFrameTaker keep = [&](const AVFrame& frame, int64_t number, int32_t copies) {
    cv::Mat rgb;
    if (converter.Convert(frame, rgb) != 0 || video.frames.Add(rgb, copies) != 0) {
      frame_failed = true;
      return -1;
    }
    video.frame_numbers.insert(video.frame_numbers.end(), copies, number);
    // This only logs: the taker still returns 0, and the warning repeats for every frame taken
    // after the count is reached.
    if (video.frames.count() >= kMaxVideoFrames) {
      TORV_LOG_WARN(kTag,
                    "video offline mode only support 5 seconds, remaining time will be discarded");
    }
    return 0;
  };
  SampledVideoSound track;
  int64_t decoded_frames = 0;
  const int32_t decoded = DecodeSampledVideo(path, sound, keep, track, decoded_frames);
  // Sound is stored even when decoding failed; the failure paths below clear it again.
  video.sound = std::move(track.samples);
  video.sound_used = track.used;
  // Failures caused by the taker fall through to the next check, which logs the decoded frame
  // count; other decoding failures return here.
  if (decoded != 0 && !frame_failed) {
    video = OfflineVideo();
    return -1;
  }
  if (frame_failed || video.frames.patches().empty()) {
    TORV_LOG_ERROR(kTag, "the video {} yields no pair of frames ({} frames decoded)", path,
                   decoded_frames);
    video = OfflineVideo();
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
