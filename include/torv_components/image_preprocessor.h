// Turns an RGB picture into the normalised, channel-planar float tiles a vision encoder takes.
//
// The main road is InternVL's dynamic resolution (DynamicProcessImage): the picture is resized
// onto the grid of square tiles whose shape best matches its aspect ratio, optionally followed by
// a thumbnail of the whole picture, and each tile is normalised per channel and laid out as three
// planes. Beside it, a fixed-size road (pad to a square, resize, normalise) for LlavaParams and a
// front end that reads a raw NV12 file into that road.
//
// Pictures are 8-bit RGB (CV_8UC3), rows = height. A planar tile is a 3 x (height * width) CV_32F
// matrix, row c holding channel c in row-major pixel order. Every operation returns 0 for success
// and 1 for failure, after one error line under the tag "ImgPre"; none raises.
//
// Threads: stateless; any thread may call any operation, several at once. DynamicProcessImage
// spreads its tiles over OpenCV's worker threads.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torv_components/image_params.h"

namespace torv::torv_components {

class ImagePreprocessor {
 public:
  // Grid shapes (columns, rows) in their visiting order.
  using GridShapes = std::set<std::pair<int32_t, int32_t>>;

  // Pads the shorter side with (r, g, b) equally on both ends, rounding the margin down: an odd
  // difference leaves the result one pixel short of square.
  static int32_t PadToSquare(float r, float g, float b, const cv::Mat& src, cv::Mat& dst);

  // Area interpolation to width x height (height first).
  static int32_t Resize(int32_t height, int32_t width, const cv::Mat& src, cv::Mat& dst);

  // dst = (src - mean) / std per channel (R, G, B), in single precision. A CV_8UC3 src is first
  // converted in place to CV_32FC3 scaled by 1/255; a CV_32FC3 src is taken as it is. Other
  // types are refused.
  static int32_t NormalizeRgbImage(const std::vector<float>& mean, const std::vector<float>& std,
                                   cv::Mat& src, cv::Mat& dst);

  // The fixed-size road with LlavaParams: PadToSquare, Resize to image_size, NormalizeRgbImage;
  // dst is an image_size x image_size CV_32FC3 picture.
  static int32_t ProcessImage(const cv::Mat& src, const BaseParams& params, cv::Mat& dst);

  // Reads a raw NV12 file of width x height pixels (Y plane, then interleaved U, V at half
  // resolution, U first: exactly height * width * 3 / 2 bytes, both sizes even) and runs the
  // fixed-size road on its RGB picture.
  static int32_t ProcessImage(int32_t height, int32_t width, const std::string& nv12_path,
                              const BaseParams& params, cv::Mat& dst);

  // The shape whose columns / rows is closest to aspect_ratio, compared in single precision;
  // among equally close shapes a later one replaces an earlier one only when the picture has
  // more than half the pixels of the later grid. (1, 1) for an empty set.
  static std::pair<int32_t, int32_t> FindClosestAspectRatio(float aspect_ratio,
                                                            const GridShapes& shapes, int32_t width,
                                                            int32_t height, int32_t image_size);

  // A CV_32FC3 picture as a 3 x (height * width) CV_32F matrix; 1 for any other type.
  static int32_t ConvertFpRgbHwc2Chw(const cv::Mat& src, cv::Mat& dst);

  // Appends the tiles of the best grid of min_num to max_num tiles of image_size pixels, row by
  // row, left to right, then (use_thumbnail and a grid of several tiles) the whole picture
  // resized to one tile. Each appended tile owns its pixels.
  static int32_t DynamicPreprocess(const cv::Mat& src, std::vector<cv::Mat>& out, int32_t min_num,
                                   int32_t max_num, int32_t image_size, bool use_thumbnail);

  // The engine's entry point, with InterVitParams: appends the planar, normalised tiles of the
  // picture (the picture alone when it already is one tile). Each appended tile owns its buffer.
  static int32_t DynamicProcessImage(const cv::Mat& src, const BaseParams& params,
                                     std::vector<cv::Mat>& out);
};

}  // namespace torv::torv_components
