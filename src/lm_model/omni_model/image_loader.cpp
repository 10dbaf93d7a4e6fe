#include "lm_model/omni_model/image_loader.h"

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <filesystem>
#include <system_error>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The decoder's colour mode gives three 8-bit channels whatever the file holds (grey, alpha,
// 16-bit), in its blue, green, red order. The planes keep that order and are normalised with the
// red, green, blue means, as the model's image road has always fed them; video frames are red,
// green, blue. Any change of this order changes what the model sees and must change the
// reference (tests/reference/omni_image_reference.py) with it.
cv::Mat ReadColourImage(const std::string& path) {
  // The decoder opens whatever the path names; a pipe or a device could keep it waiting for ever,
  // so only a regular file (also through a link) is read.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    TORV_LOG_ERROR(kTag, "the image {} is not a regular file", path);
    return cv::Mat();
  }
  try {
    return cv::imread(path, cv::IMREAD_COLOR);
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
