/*
 * Turns a request image into an RGB matrix. A non-empty path is read from disk; otherwise the
 * in-memory bytes are decoded. Any failure yields an empty matrix and a warning.
 */
#include "torv_impl/request_image.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <limits>

#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

cv::Mat DecodeImageBytes(const torv_image_s& image) {
  if (image.width <= 0 || image.height <= 0) {
    TORV_LOG_WARN(kTag, "image bytes given with width {} and height {}", image.width, image.height);
    return {};
  }
  // The buffer is taken to hold width × height × 3 bytes. For example, 640 × 480 gives 921600.
  const size_t size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  // cv::Mat measures columns in int, so a length above INT_MAX cannot be wrapped.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    TORV_LOG_WARN(kTag, "image of {} x {} is too large to decode", image.width, image.height);
    return {};
  }
  const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(image.images));
  return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

}  // namespace

cv::Mat LoadRequestImage(const torv_image_s& image) {
  cv::Mat picture;
  if (image.images_path != nullptr && *image.images_path != '\0') {
    picture = cv::imread(image.images_path, cv::IMREAD_COLOR);
  } else if (image.images != nullptr) {
    picture = DecodeImageBytes(image);
  } else {
    TORV_LOG_WARN(kTag, "image.images_path and image.images are both empty!");
  }
  if (picture.empty()) {
    TORV_LOG_WARN(kTag, "image is empty!");
    return picture;
  }
  // OpenCV decodes to BGR, so the channels are reordered for the model.
  cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
  return picture;
}

}  // namespace torv::torv_impl
