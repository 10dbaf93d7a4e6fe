/*
 * Picks an output height and width that are multiples of factor and close to the input's shape,
 * aiming the area at [min_pixels, max_pixels]. Each edge is first floored to a multiple of factor,
 * with factor as the smallest value. If that area is too large, both edges shrink by the square
 * root of the area ratio and round down. If it is too small, both grow by that root and round up.
 */
#include "lm_model/omni_model/smart_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Keeps a grown edge within int32: it is at most sqrt(bound x kMaxAspectRatio).
constexpr int64_t kLargestBound = INT32_MAX;

// Rounds down to a multiple, e.g. 250 with factor 28 gives 224.
int32_t FloorToFactor(int32_t edge, int32_t factor) { return edge / factor * factor; }

}  // namespace

int32_t SmartResize(int32_t height, int32_t width, int32_t factor, int64_t min_pixels,
                    int64_t max_pixels, int32_t& out_height, int32_t& out_width) {
  if (height <= 0 || width <= 0 || factor <= 0 || min_pixels <= 0 || min_pixels > max_pixels ||
      max_pixels > kLargestBound) {
    TORV_LOG_ERROR(kTag, "cannot size a frame of {} x {} with factor {} and {} to {} pixels",
                   height, width, factor, min_pixels, max_pixels);
    return -1;
  }
  // Integer division truncates the ratio before the compare: 1000 x 5 gives 200.
  if (std::max(height, width) / std::min(height, width) > kMaxAspectRatio) {
    TORV_LOG_ERROR(kTag, "absolute aspect ratio must be smaller than {}", kMaxAspectRatio);
    return -1;
  }
  int32_t h = std::max(factor, FloorToFactor(height, factor));
  int32_t w = std::max(factor, FloorToFactor(width, factor));
  const int64_t area = static_cast<int64_t>(height) * width;
  if (static_cast<int64_t>(h) * w > max_pixels) {
    // E.g. 1000 x 1000 with max 500000: beta = sqrt(2) ≈ 1.414, each edge ≈ 707, floored with
    // factor 28 to 700, area 490000.
    const float beta = std::sqrt(static_cast<float>(area) / static_cast<float>(max_pixels));
    h = FloorToFactor(static_cast<int32_t>(static_cast<float>(height) / beta), factor);
    w = FloorToFactor(static_cast<int32_t>(static_cast<float>(width) / beta), factor);
  } else if (static_cast<int64_t>(h) * w < min_pixels) {
    const float beta = std::sqrt(static_cast<float>(min_pixels) / static_cast<float>(area));
    // Adding factor before flooring rounds up. E.g. 100 x 100, min 40000, factor 28: beta = 2, and
    // 200 + 28 floors to 224, giving area 50176.
    h = FloorToFactor(static_cast<int32_t>(static_cast<float>(height) * beta) + factor, factor);
    w = FloorToFactor(static_cast<int32_t>(static_cast<float>(width) * beta) + factor, factor);
  }
  out_height = h;
  out_width = w;
  return 0;
}

}  // namespace torv::lm_model::omni
