// Turns the image of an image request into the RGB picture a model gets.
#pragma once

#include <opencv2/core/mat.hpp>

#include "torv.h"

namespace torv::torv_impl {

// Reads images_path, or decodes width * height * 3 bytes of images as an image file; converts
// BGR to RGB. An empty matrix (after a warning) when there is no usable picture.
cv::Mat LoadRequestImage(const torv_image_s& image);

}  // namespace torv::torv_impl
