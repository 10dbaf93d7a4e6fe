/*
 * Turns colour frames into normalised float patch data. PrepareFrame accepts any non-empty 8-bit
 * three-channel frame and resizes it bicubically to the fixed frame size. AppendPatchBlock takes
 * two such prepared frames and maps each byte through a per-channel lookup into separate channel
 * planes, placing the second frame one time step after the first. It then permutes that planar
 * tensor with PermuteTensorFast onto the end of the caller's patch vector. On failure it returns
 * -1 and leaves the vector at its old size.
 */
#include "lm_model/omni_model/patch_block.h"

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <exception>

#include "lm_model/omni_model/permute.h"
#include "torv_components/image_preprocessor_steps.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Floats in one channel plane; channel c of a frame starts c * kPlaneFloats floats into that
// frame's planes.
constexpr size_t kPlaneFloats = static_cast<size_t>(kFrameHeight) * kFrameWidth;

using torv_components::image_steps::ByteNormaliser;

// The same scaling and normalisation, to the bit, as the InternVL road's tiles.
const ByteNormaliser& Normaliser() {
  // A function-local static, built once on the first call and shared by every later call; its
  // per-channel tables are indexed by the raw byte value.
  static const ByteNormaliser normaliser(std::vector<float>(kImageMean.begin(), kImageMean.end()),
                                         std::vector<float>(kImageStd.begin(), kImageStd.end()));
  return normaliser;
}

bool IsPreparedFrame(const cv::Mat& frame) {
  // WritePlanes reads exactly kFrameHeight rows of kFrameWidth pixels, so anything of another size
  // or type is refused here rather than read out of bounds.
  if (frame.type() == CV_8UC3 && frame.rows == kFrameHeight && frame.cols == kFrameWidth) {
    return true;
  }
  TORV_LOG_ERROR(kTag, "a frame of {} x {} {} is not a prepared {} x {} 8-bit colour frame",
                 frame.cols, frame.rows, cv::typeToString(frame.type()), kFrameWidth, kFrameHeight);
  return false;
}

// The three normalised planes of a prepared frame, in the frame's channel order.
void WritePlanes(const cv::Mat& frame, float* planes) {
  const ByteNormaliser& normaliser = Normaliser();
  for (int y = 0; y < kFrameHeight; ++y) {
    const uint8_t* pixel = frame.ptr<uint8_t>(y);
    float* row = planes + static_cast<size_t>(y) * kFrameWidth;
    for (int x = 0; x < kFrameWidth; ++x, pixel += kFrameChannels) {
      for (int c = 0; c < kFrameChannels; ++c) {
        // Planar layout: the byte of channel c at pixel (y, x) lands at c * kPlaneFloats + y *
        // kFrameWidth + x, so the channels end up in separate planes.
        row[c * kPlaneFloats + x] = normaliser.Channel(c)[pixel[c]];
      }
    }
  }
}

int32_t AppendPatchBlockUnguarded(const cv::Mat& first, const cv::Mat& second,
                                  std::vector<float>& patches) {
  if (!IsPreparedFrame(first) || !IsPreparedFrame(second)) return -1;
  std::vector<float> planar(kPatchBlockFloats);
  const size_t time_step = kFrameChannels * kPlaneFloats;
  WritePlanes(first, planar.data());
  // When both frames share their pixel buffer, the first frame's planes are copied instead of
  // normalising the same bytes twice.
  if (second.data == first.data) {
    std::memcpy(planar.data() + time_step, planar.data(), time_step * sizeof(float));
  } else {
    WritePlanes(second, planar.data() + time_step);
  }
  // The vector is grown before the permute writes into its tail, and shrunk back to `at` if the
  // permute fails, so a failed call leaves the caller's earlier blocks and size as they were.
  const size_t at = patches.size();
  patches.resize(at + kPatchBlockFloats);
  if (PermuteTensorFast(planar.data(), patches.data() + at, kPatchShape, kPatchPerm) != 0) {
    patches.resize(at);
    return -1;
  }
  return 0;
}

}  // namespace

// Any size is accepted here; only emptiness and the 8-bit three-channel type are checked before
// resizing.
int32_t PrepareFrame(const cv::Mat& frame, ContinuityWarning warning, cv::Mat& prepared) {
  if (frame.empty() || frame.type() != CV_8UC3) {
    TORV_LOG_ERROR(kTag, "a frame of {} x {} {} is not an 8-bit colour frame", frame.cols,
                   frame.rows, cv::typeToString(frame.type()));
    return -1;
  }
  try {
    cv::Mat source = frame;
    // A frame whose rows are not contiguous is cloned first; `warning` only decides whether that
    // is logged.
    if (!frame.isContinuous()) {
      source = frame.clone();
      if (warning == ContinuityWarning::kLog) TORV_LOG_WARN(kTag, "image memory not continuous");
    }
    // cv::resize reports failures as cv::Exception, which derives from std::exception and is
    // caught below.
    cv::resize(source, prepared, cv::Size(kFrameWidth, kFrameHeight), 0.0, 0.0, cv::INTER_CUBIC);
    return 0;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "a frame of {} x {} cannot be resized: {}", frame.cols, frame.rows,
                   e.what());
    return -1;
  }
}

int32_t AppendPatchBlock(const cv::Mat& first, const cv::Mat& second, std::vector<float>& patches) {
  // Only the two buffers of a block can fail to be allocated; the patches stay as they were.
  try {
    return AppendPatchBlockUnguarded(first, second, patches);
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "a patch block cannot be built: {}", e.what());
    return -1;
  }
}

}  // namespace torv::lm_model::omni
