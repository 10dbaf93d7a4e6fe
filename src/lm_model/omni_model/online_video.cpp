#include "lm_model/omni_model/online_video.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstring>
#include <exception>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// NV12 halves the chroma both ways: sizes must be even, and the whole frame (1.5 bytes a pixel)
// must be addressable as one OpenCV matrix.
bool IsFeedableFrame(const uint8_t* y, const uint8_t* uv, int32_t width, int32_t height) {
  if (y == nullptr || uv == nullptr) {
    TORV_LOG_ERROR(kTag, "a fed video frame has no {} plane", y == nullptr ? "Y" : "UV");
    return false;
  }
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    TORV_LOG_ERROR(kTag, "a fed video frame of {} x {} is not of positive even sizes", width,
                   height);
    return false;
  }
  // Both sizes are below 2^31, so their product fits; times 3/2 it might not.
  if (static_cast<int64_t>(width) * height > int64_t{INT_MAX} / 3 * 2) {
    TORV_LOG_ERROR(kTag, "a fed video frame of {} x {} is too large", width, height);
    return false;
  }
  return true;
}

// The frame as red, green, blue; empty after one error line when OpenCV fails.
cv::Mat ConvertNv12(const uint8_t* y, const uint8_t* uv, int32_t width, int32_t height) {
  const size_t luma = static_cast<size_t>(width) * height;
  try {
    cv::Mat nv12;
    if (uv == y + luma) {
      nv12 = cv::Mat(height * 3 / 2, width, CV_8UC1, const_cast<uint8_t*>(y));
    } else {
      nv12.create(height * 3 / 2, width, CV_8UC1);
      std::memcpy(nv12.data, y, luma);
      std::memcpy(nv12.data + luma, uv, luma / 2);
    }
    cv::Mat rgb;
    cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
    return rgb;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "a fed video frame of {} x {} cannot be converted: {}", width, height,
                   e.what());
    return cv::Mat();
  }
}

}  // namespace

int32_t LoadVideoOnline(const uint8_t* y, const uint8_t* uv, int32_t width, int32_t height,
                        FramePairs& frames) {
  if (frames.count() >= kMaxVideoFrames) {
    TORV_LOG_WARN(kTag, "video online mode only support 10 frames, this frame will be discarded");
    return 0;
  }
  if (!IsFeedableFrame(y, uv, width, height)) return -1;
  const cv::Mat rgb = ConvertNv12(y, uv, width, height);
  if (rgb.empty()) return -1;
  return frames.Add(rgb);
}

}  // namespace torv::lm_model::omni
