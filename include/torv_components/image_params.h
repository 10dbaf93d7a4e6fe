// Image-preprocessing parameter records handed to the image preprocessor.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace torv::torv_components {

struct BaseParams {
  virtual ~BaseParams() = default;
  int64_t type = 0;  // 0 LlavaParams, 1 InterVitParams
};

// The fixed-size road: pad to a square, resize, normalise. The defaults are LLaVA-1.5's CLIP
// preprocessing: a 336-pixel square padded with the mean colour.
struct LlavaParams : BaseParams {
  static constexpr int64_t kType = 0;
  LlavaParams() { type = kType; }
  std::array<float, 3> pad_value{122.770935f, 116.74601f, 104.09373f};  // R, G, B
  int32_t image_size = 336;  // edge of the square output in pixels
  std::vector<float> mean{0.48145466f, 0.4578275f, 0.40821073f};  // R, G, B
  std::vector<float> std{0.26862954f, 0.26130258f, 0.27577711f};  // R, G, B
};

struct InterVitParams : BaseParams {
  static constexpr int64_t kType = 1;
  InterVitParams() { type = kType; }
  int32_t min_num = 1;       // least tiles of the grid
  int32_t max_num = 6;       // most tiles of the grid
  int32_t image_size = 448;  // tile edge in pixels, the vision encoder's input size
  bool use_thumbnail = false;
  std::vector<float> mean{0.485f, 0.456f, 0.406f};  // R, G, B
  std::vector<float> std{0.229f, 0.224f, 0.225f};   // R, G, B
};

}  // namespace torv::torv_components
