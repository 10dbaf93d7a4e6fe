// The NV12 front end: a raw camera frame read from a file into the fixed-size road.
#include <opencv2/imgproc.hpp>

#include <limits>

#include "common/regular_file.h"
#include "torv_components/image_preprocessor.h"
#include "torv_components/image_preprocessor_steps.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
using image_steps::kTag;

// The frame's rows in one 8-bit matrix: the Y plane's height rows, then height / 2 rows of
// interleaved U, V. They must be countable by OpenCV's int.
bool FrameSizeInRange(int32_t height, int32_t width) {
  const int64_t rows = int64_t{height} + height / 2;
  return height > 0 && width > 0 && rows <= std::numeric_limits<int>::max();
}

}  // namespace

int32_t ImagePreprocessor::ProcessImage(int32_t height, int32_t width, const std::string& nv12_path,
                                        const BaseParams& params, cv::Mat& dst) {
  return image_steps::Guarded("ProcessImage", [&]() -> int32_t {
    if (nv12_path.empty()) {
      TORV_LOG_ERROR(kTag, "Input NV12 image path is empty!");
      return 1;
    }
    // Sizes from a caller: checked before any arithmetic on them, which must not wrap (a wrapped
    // height * width * 3 / 2 could match a small file and size a matrix from garbage).
    if (!FrameSizeInRange(height, width)) {
      TORV_LOG_ERROR(kTag, "NV12 size out of range. width: {}, height: {}!", width, height);
      return 1;
    }
    common::RegularFile file;
    std::string error;
    if (!file.Open(nv12_path, error)) {
      TORV_LOG_ERROR(kTag, "Can not open file: '{}'! {}", nv12_path, error);
      return 1;
    }
    const int64_t frame_bytes = int64_t{height} * width * 3 / 2;
    if (file.size() != static_cast<uint64_t>(frame_bytes)) {
      TORV_LOG_ERROR(kTag, "File size is not correct. file_size: {}, height: {}, width: {}!",
                     file.size(), height, width);
      return 1;
    }
    if (height % 2 != 0 || width % 2 != 0) {
      TORV_LOG_ERROR(kTag, "Width or height is not even. width: {}, height: {}!", width, height);
      return 1;
    }
    cv::Mat frame(height + height / 2, width, CV_8UC1);
    if (!file.ReadAt(0, frame.data, static_cast<uint64_t>(frame_bytes), error)) {
      TORV_LOG_ERROR(kTag, "Read NV12 file failed: {}", error);
      return 1;
    }
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_NV12);
    return ProcessImage(rgb, params, dst);
  });
}

}  // namespace torv::torv_components
