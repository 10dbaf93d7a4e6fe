// Steps that the image preprocessor's roads share: the exception guard of every entry point, the
// checks of pictures and parameters, the tile plan of dynamic resolution, and the one pass that
// normalises 8-bit tiles into channel planes.
#pragma once

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include "torv_components/image_params.h"
#include "utils/log.h"

namespace torv::torv_components::image_steps {

inline constexpr const char* kTag = "ImgPre";

// 1/255 rounded to single precision, the factor from bytes to [0, 1].
inline constexpr float kByteScale = 1.0f / 255.0f;

// Tiles a grid may have: far above any vision encoder's input (InternVL's largest configurations
// take 40), and low enough that the candidate grids and the tiles stay small whatever a
// configuration says.
inline constexpr int32_t kMaxTiles = 1024;

// OpenCV raises on allocation failures and on arguments it refuses; an entry point runs its body
// through here so that such an exception becomes status 1 with one line naming the operation.
template <typename Body>
int32_t Guarded(const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "{} failed: {}", operation, e.what());
  } catch (...) {
    TORV_LOG_ERROR(kTag, "{} failed with an unknown exception", operation);
  }
  return 1;
}

// The parameters as the record a road takes (LlavaParams or InterVitParams), or null after one
// line: "Input RGB image is empty!" for an empty picture, else wrong_kind.
template <typename Params>
const Params* RoadParams(const cv::Mat& src, const BaseParams& params, const char* wrong_kind) {
  if (src.empty()) {
    TORV_LOG_ERROR(kTag, "Input RGB image is empty!");
    return nullptr;
  }
  const auto* road = params.type == Params::kType ? dynamic_cast<const Params*>(&params) : nullptr;
  if (road == nullptr) TORV_LOG_ERROR(kTag, "{}", wrong_kind);
  return road;
}

// 0 when the picture is a non-empty CV_8UC3 one, else 1 after its line.
int32_t CheckRgbPicture(const cv::Mat& picture);

// 0 when mean and std hold three values each and no std value is near zero, else 1.
int32_t CheckMeanStd(const std::vector<float>& mean, const std::vector<float>& std);

// 0 when tiles squares of image_size pixels fit the preprocessor's bounds, else 1.
int32_t CheckTileSize(int32_t tiles, int32_t image_size);

// The tiles of DynamicPreprocess as views into the resized picture and the thumbnail, without
// copying them.
int32_t PlanTiles(const cv::Mat& src, int32_t min_num, int32_t max_num, int32_t image_size,
                  bool use_thumbnail, std::vector<cv::Mat>& tiles);

// The normalisation of one channel value; every road computes it here, so that they agree to
// the bit.
inline float Normalised(float value, float mean, float std) {
  const float centred = value - mean;
  return centred / std;
}

// The normalised value of every byte of every channel: an 8-bit picture normalises by lookup.
class ByteNormaliser {
 public:
  ByteNormaliser(const std::vector<float>& mean, const std::vector<float>& std);
  const float* Channel(int c) const { return table_[c].data(); }

 private:
  std::array<std::array<float, 256>, 3> table_;
};

// Appends one 3 x (rows * cols) CV_32F matrix per CV_8UC3 tile: every byte scaled by 1/255 and
// normalised, channel c in row c. The tiles' rows are spread over OpenCV's worker threads.
void AppendPlanarTiles(const std::vector<cv::Mat>& tiles, const ByteNormaliser& normaliser,
                       std::vector<cv::Mat>& out);

}  // namespace torv::torv_components::image_steps
