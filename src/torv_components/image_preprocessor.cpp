// The engine's entry point: a picture to the planar, normalised tiles of dynamic resolution.
#include "torv_components/image_preprocessor.h"

#include "torv_components/image_preprocessor_steps.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
using image_steps::kTag;

}  // namespace

int32_t ImagePreprocessor::DynamicProcessImage(const cv::Mat& src, const BaseParams& params,
                                               std::vector<cv::Mat>& out) {
  return image_steps::Guarded("DynamicProcessImage", [&]() -> int32_t {
    const auto* vit =
        image_steps::RoadParams<InterVitParams>(src, params, "Params type is not InterVit!");
    if (vit == nullptr) return 1;
    // Tiles are normalised by byte lookup, which needs the 8-bit RGB picture the road is for.
    if (image_steps::CheckRgbPicture(src) != 0) return 1;
    std::vector<cv::Mat> tiles;
    if (src.cols == vit->image_size && src.rows == vit->image_size) {
      tiles.push_back(src);
    } else if (image_steps::PlanTiles(src, vit->min_num, vit->max_num, vit->image_size,
                                      vit->use_thumbnail, tiles) != 0) {
      TORV_LOG_ERROR(kTag, "Dynamic Resolution failed!");
      return 1;
    }
    if (image_steps::CheckMeanStd(vit->mean, vit->std) != 0) return 1;
    // Every tile already has the encoder's edge, so resizing it to that edge would only copy it;
    // the planar pass reads the tiles where they lie and writes buffers of their own.
    image_steps::AppendPlanarTiles(tiles, image_steps::ByteNormaliser(vit->mean, vit->std), out);
    return 0;
  });
}

}  // namespace torv::torv_components
