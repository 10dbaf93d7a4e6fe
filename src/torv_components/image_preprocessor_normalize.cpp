// Per-channel normalisation and the channel-planar layout the vision encoder reads.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "torv_components/image_preprocessor.h"
#include "torv_components/image_preprocessor_steps.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
using image_steps::kTag;

constexpr int kChannels = 3;

// Each tile's rows are handed out in stripes of about this many rows, so that a thread's work
// outweighs its scheduling while the tiles still spread over every core.
constexpr int kRowsPerStripe = 32;

}  // namespace

namespace image_steps {

int32_t CheckRgbPicture(const cv::Mat& picture) {
  if (picture.empty()) {
    TORV_LOG_ERROR(kTag, "Input RGB image is empty!");
    return 1;
  }
  if (picture.type() != CV_8UC3) {
    TORV_LOG_ERROR(kTag, "Input RGB image type is {}, not CV_8UC3!",
                   cv::typeToString(picture.type()));
    return 1;
  }
  return 0;
}

int32_t CheckMeanStd(const std::vector<float>& mean, const std::vector<float>& std) {
  if (mean.size() != kChannels || std.size() != kChannels) {
    TORV_LOG_ERROR(kTag, "Mean and standard deviation vectors must have size 3, but got {} and {}",
                   mean.size(), std.size());
    return 1;
  }
  for (const float deviation : std) {
    if (std::fabs(deviation) < std::numeric_limits<float>::epsilon()) {
      TORV_LOG_ERROR(kTag, "Standard deviation cannot be zero.");
      return 1;
    }
  }
  return 0;
}

ByteNormaliser::ByteNormaliser(const std::vector<float>& mean, const std::vector<float>& std) {
  for (int c = 0; c < kChannels; ++c) {
    for (int byte = 0; byte < 256; ++byte) {
      // A statement of its own: a compiler may not fuse the product with the subtraction into
      // one rounding, where converting the picture first and normalising it then rounds twice.
      const float scaled = static_cast<float>(byte) * kByteScale;
      table_[c][byte] = Normalised(scaled, mean[c], std[c]);
    }
  }
}

void AppendPlanarTiles(const std::vector<cv::Mat>& tiles, const ByteNormaliser& normaliser,
                       std::vector<cv::Mat>& out) {
  const size_t first = out.size();
  // first_row[t]: the tile's first row among the rows of all tiles, one range for the threads.
  std::vector<int> first_row(tiles.size() + 1, 0);
  for (size_t t = 0; t < tiles.size(); ++t) {
    out.emplace_back(kChannels, tiles[t].rows * tiles[t].cols, CV_32F);
    first_row[t + 1] = first_row[t] + tiles[t].rows;
  }
  const float* red_of = normaliser.Channel(0);
  const float* green_of = normaliser.Channel(1);
  const float* blue_of = normaliser.Channel(2);
  const auto write_rows = [&](const cv::Range& range) {
    size_t t = static_cast<size_t>(
        std::upper_bound(first_row.begin(), first_row.end(), range.start) - first_row.begin() - 1);
    for (int row = range.start; row < range.end; ++row) {
      while (row >= first_row[t + 1]) ++t;
      const cv::Mat& tile = tiles[t];
      const int y = row - first_row[t];
      const size_t plane = static_cast<size_t>(tile.rows) * tile.cols;
      const uint8_t* pixel = tile.ptr<uint8_t>(y);
      float* red = out[first + t].ptr<float>() + static_cast<size_t>(y) * tile.cols;
      float* green = red + plane;
      float* blue = green + plane;
      for (int x = 0; x < tile.cols; ++x, pixel += kChannels) {
        red[x] = red_of[pixel[0]];
        green[x] = green_of[pixel[1]];
        blue[x] = blue_of[pixel[2]];
      }
    }
  };
  const int rows = first_row.back();
  cv::parallel_for_(cv::Range(0, rows), write_rows,
                    std::max(1.0, static_cast<double>(rows) / kRowsPerStripe));
}

}  // namespace image_steps

int32_t ImagePreprocessor::NormalizeRgbImage(const std::vector<float>& mean,
                                             const std::vector<float>& std, cv::Mat& src,
                                             cv::Mat& dst) {
  return image_steps::Guarded("NormalizeRgbImage", [&]() -> int32_t {
    if (image_steps::CheckMeanStd(mean, std) != 0) return 1;
    if (src.type() != CV_32FC3) {
      TORV_LOG_ERROR(kTag, "Input image type is not CV_32FC3. Begin to convert.");
      if (!src.empty() && src.type() != CV_8UC3) {
        TORV_LOG_ERROR(kTag, "Input image type is {}, neither CV_8UC3 nor CV_32FC3.",
                       cv::typeToString(src.type()));
        return 1;
      }
      src.convertTo(src, CV_32FC3, image_steps::kByteScale);
      if (src.empty()) {
        TORV_LOG_ERROR(kTag, "Failed to convert image type.");
        return 1;
      }
    }
    const cv::Mat source = src;  // keeps the pixels alive should dst be src itself
    dst.create(source.size(), CV_32FC3);
    for (int y = 0; y < source.rows; ++y) {
      const float* in = source.ptr<float>(y);
      float* result = dst.ptr<float>(y);
      for (int x = 0; x < source.cols * kChannels; x += kChannels) {
        for (int c = 0; c < kChannels; ++c) {
          result[x + c] = image_steps::Normalised(in[x + c], mean[c], std[c]);
        }
      }
    }
    return 0;
  });
}

int32_t ImagePreprocessor::ConvertFpRgbHwc2Chw(const cv::Mat& src, cv::Mat& dst) {
  return image_steps::Guarded("ConvertFpRgbHwc2Chw", [&]() -> int32_t {
    if (src.type() != CV_32FC3) {
      TORV_LOG_ERROR(kTag, "ConvertFpRgbHwc2Chw needs a CV_32FC3 image, got {}.",
                     cv::typeToString(src.type()));
      return 1;
    }
    const cv::Mat source = src;  // keeps the pixels alive should dst be src itself
    const size_t plane = static_cast<size_t>(source.rows) * source.cols;
    dst.create(kChannels, source.rows * source.cols, CV_32F);
    float* planes = dst.ptr<float>();
    for (int y = 0; y < source.rows; ++y) {
      const float* in = source.ptr<float>(y);
      const size_t at = static_cast<size_t>(y) * source.cols;
      for (int x = 0; x < source.cols; ++x) {
        for (int c = 0; c < kChannels; ++c) planes[c * plane + at + x] = in[x * kChannels + c];
      }
    }
    return 0;
  });
}

}  // namespace torv::torv_components
