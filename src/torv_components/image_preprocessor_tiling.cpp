// Dynamic resolution: the grid shape that best matches the picture's aspect ratio, the picture
// resized onto that grid and cut into tiles, and the thumbnail.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "torv_components/image_preprocessor.h"
#include "torv_components/image_preprocessor_steps.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
using image_steps::kTag;

// Every shape (columns, rows) of min_num to max_num tiles. Walking the columns and, for each, only
// the rows that keep the product within max_num builds the set in O(max_num log max_num).
ImagePreprocessor::GridShapes CandidateGrids(int32_t min_num, int32_t max_num) {
  ImagePreprocessor::GridShapes shapes;
  for (int32_t columns = 1; columns <= max_num; ++columns) {
    for (int32_t rows = 1; rows <= max_num / columns; ++rows) {
      if (columns * rows >= min_num) shapes.emplace(columns, rows);
    }
  }
  return shapes;
}

}  // namespace

std::pair<int32_t, int32_t> ImagePreprocessor::FindClosestAspectRatio(float aspect_ratio,
                                                                      const GridShapes& shapes,
                                                                      int32_t width, int32_t height,
                                                                      int32_t image_size) {
  std::pair<int32_t, int32_t> best{1, 1};
  float best_diff = std::numeric_limits<float>::max();
  const auto area = static_cast<float>(static_cast<int64_t>(width) * height);
  const float half = 0.5f * static_cast<float>(image_size) * static_cast<float>(image_size);
  for (const auto& [columns, rows] : shapes) {
    const float ratio = static_cast<float>(columns) / static_cast<float>(rows);
    const float diff = std::fabs(aspect_ratio - ratio);
    if (diff < best_diff) {
      best = {columns, rows};
      best_diff = diff;
    } else if (diff == best_diff) {
      // A larger grid of the same closeness is worth it only for a picture with more than half
      // of its pixels: upscaling a small picture onto many tiles adds no detail.
      const float grid_half = static_cast<float>(columns) * half * static_cast<float>(rows);
      if (area > grid_half) best = {columns, rows};
    }
  }
  return best;
}

namespace image_steps {

int32_t CheckTileSize(int32_t tiles, int32_t image_size) {
  if (image_size < 1) {
    TORV_LOG_ERROR(kTag, "Image size must be positive, got {}!", image_size);
    return 1;
  }
  const double floats = 3.0 * tiles * static_cast<double>(image_size) * image_size;
  if (tiles > kMaxTiles || floats > std::numeric_limits<int32_t>::max()) {
    TORV_LOG_ERROR(kTag,
                   "Tiles of {}x{} pixels, up to {} of them, are more than the preprocessor "
                   "takes: at most {} tiles of {} floats in all!",
                   image_size, image_size, tiles, kMaxTiles, std::numeric_limits<int32_t>::max());
    return 1;
  }
  return 0;
}

int32_t PlanTiles(const cv::Mat& src, int32_t min_num, int32_t max_num, int32_t image_size,
                  bool use_thumbnail, std::vector<cv::Mat>& tiles) {
  if (src.empty()) {
    TORV_LOG_ERROR(kTag, "Input RGB image is empty!");
    return 1;
  }
  if (min_num > max_num) {
    TORV_LOG_ERROR(kTag, "Min_num should not be greater than max_num ! min_num={}, max_num={}",
                   min_num, max_num);
    return 1;
  }
  // No grid is larger than one tile when max_num is below 1: the shapes are empty.
  if (CheckTileSize(std::max(max_num, 1), image_size) != 0) return 1;
  const auto [columns, rows] = ImagePreprocessor::FindClosestAspectRatio(
      static_cast<float>(src.cols) / static_cast<float>(src.rows), CandidateGrids(min_num, max_num),
      src.cols, src.rows, image_size);
  cv::Mat resized;
  cv::resize(src, resized, cv::Size(image_size * columns, image_size * rows), 0, 0,
             cv::INTER_LINEAR);
  for (int32_t k = 0; k < columns * rows; ++k) {
    tiles.push_back(resized(
        cv::Rect((k % columns) * image_size, (k / columns) * image_size, image_size, image_size)));
  }
  if (use_thumbnail && columns * rows != 1) {
    cv::Mat thumbnail;
    cv::resize(src, thumbnail, cv::Size(image_size, image_size), 0, 0, cv::INTER_LINEAR);
    tiles.push_back(thumbnail);
  }
  return 0;
}

}  // namespace image_steps

int32_t ImagePreprocessor::DynamicPreprocess(const cv::Mat& src, std::vector<cv::Mat>& out,
                                             int32_t min_num, int32_t max_num, int32_t image_size,
                                             bool use_thumbnail) {
  return image_steps::Guarded("DynamicPreprocess", [&]() -> int32_t {
    std::vector<cv::Mat> views;
    if (image_steps::PlanTiles(src, min_num, max_num, image_size, use_thumbnail, views) != 0) {
      return 1;
    }
    for (const cv::Mat& view : views) out.push_back(view.clone());
    return 0;
  });
}

}  // namespace torv::torv_components
