#include "lm_model/omni_model/image_loader.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>
#include <filesystem>
#include <system_error>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The decoder's colour mode gives three 8-bit channels whatever the file holds (grey, alpha,
// 16-bit), in its blue, green, red order; the encoder was trained on red, green, blue planes, the
// order its means and deviations follow and video frames arrive in, so the picture is turned
// into that order. The reference (tests/reference/omni_image_reference.py) does the same.
cv::Mat ReadColourImage(const std::string& path) {
  // The decoder opens whatever the path names; a pipe or a device could keep it waiting for ever,
  // so only a regular file (also through a link) is read.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    TORV_LOG_ERROR(kTag, "the image {} is not a regular file", path);
    return cv::Mat();
  }
  try {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (!image.empty()) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    return image;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "the image {} cannot be decoded: {}", path, e.what());
    return cv::Mat();
  }
}

}  // namespace

int32_t LoadImageOffline(const std::string& path, std::vector<float>& patches) {
  patches.clear();
  const cv::Mat image = ReadColourImage(path);
  cv::Mat frame;
  if (image.empty() || PrepareFrame(image, ContinuityWarning::kQuiet, frame) != 0 ||
      AppendPatchBlock(frame, frame, patches) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to load image: {}", path);
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
