// The fixed-size road: pad the picture to a square, resize it, normalise it.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "torv_components/image_preprocessor.h"
#include "torv_components/image_preprocessor_steps.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
using image_steps::kTag;

}  // namespace

// The shorter side gets half the difference on each side, filled with (r, g, b) in the picture's
// own channel order. Example: 640 wide by 480 high gives vertical = 80, so 80 rows go above and 80
// below, making 640x640.
int32_t ImagePreprocessor::PadToSquare(float r, float g, float b, const cv::Mat& src,
                                       cv::Mat& dst) {
  return image_steps::Guarded("PadToSquare", [&]() -> int32_t {
    if (src.empty()) {
      TORV_LOG_ERROR(kTag, "Input RGB image is empty!");
      return 1;
    }
    const int vertical = src.cols > src.rows ? (src.cols - src.rows) / 2 : 0;
    const int horizontal = src.cols > src.rows ? 0 : (src.rows - src.cols) / 2;
    cv::copyMakeBorder(src, dst, vertical, vertical, horizontal, horizontal, cv::BORDER_CONSTANT,
                       cv::Scalar(r, g, b, 0));
    return 0;
  });
}

int32_t ImagePreprocessor::Resize(int32_t height, int32_t width, const cv::Mat& src, cv::Mat& dst) {
  return image_steps::Guarded("Resize", [&]() -> int32_t {
    if (src.empty() || height < 1 || width < 1) {
      TORV_LOG_ERROR(kTag, "Cannot resize a {}x{} picture to {}x{}!", src.cols, src.rows, width,
                     height);
      return 1;
    }
    // INTER_AREA averages the source pixels that fall into each output pixel. cv::Size takes the
    // width first.
    cv::resize(src, dst, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return 0;
  });
}

// Pads, resizes and normalises in that order. Any step that fails returns 1, and dst is written
// only by the normalisation.
int32_t ImagePreprocessor::ProcessImage(const cv::Mat& src, const BaseParams& params,
                                        cv::Mat& dst) {
  return image_steps::Guarded("ProcessImage", [&]() -> int32_t {
    const auto* llava =
        image_steps::RoadParams<LlavaParams>(src, params, "Params type is not Llava!");
    if (llava == nullptr) return 1;
    // One tile of image_size: rejects a size below 1, or a size whose 3 * image_size^2 floats
    // exceed int32.
    if (image_steps::CheckTileSize(1, llava->image_size) != 0) return 1;
    cv::Mat square;
    cv::Mat resized;
    // Only the first three entries of pad_value are read.
    const auto& pad = llava->pad_value;
    if (PadToSquare(pad[0], pad[1], pad[2], src, square) != 0 ||
        Resize(llava->image_size, llava->image_size, square, resized) != 0) {
      return 1;
    }
    // resized is still 8-bit here, so NormalizeRgbImage first converts it to float using the byte
    // scale.
    return NormalizeRgbImage(llava->mean, llava->std, resized, dst);
  });
}

}  // namespace torv::torv_components
