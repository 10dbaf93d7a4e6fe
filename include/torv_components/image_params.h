// Image-preprocessing parameter records handed to the image preprocessor.
#pragma once

#include <cstdint>
#include <vector>

namespace torv::torv_components {

struct BaseParams {
  virtual ~BaseParams() = default;
  int64_t type = 0;  // 0 LlavaParams, 1 InterVitParams
};

struct InterVitParams : BaseParams {
  InterVitParams() { type = 1; }
  int32_t min_num = 1;       // least tiles of the grid
  int32_t max_num = 6;       // most tiles of the grid
  int32_t image_size = 448;  // tile edge in pixels, the vision encoder's input size
  bool use_thumbnail = false;
  std::vector<float> mean{0.485f, 0.456f, 0.406f};  // R, G, B
  std::vector<float> std{0.229f, 0.224f, 0.225f};   // R, G, B
};

}  // namespace torv::torv_components
