/*
 * Collects prepared frames two at a time and turns each completed pair into one patch block; Add
 * prepares a frame once and takes it as many times as asked.
 */
#include "lm_model/omni_model/frame_pairs.h"

namespace torv::lm_model::omni {

int32_t FramePairs::Add(const cv::Mat& frame, int32_t copies) {
  cv::Mat prepared;
  if (PrepareFrame(frame, ContinuityWarning::kLog, prepared) != 0) return -1;
  for (int32_t i = 0; i < copies; ++i) {
    if (Take(prepared) != 0) return -1;
  }
  return 0;
}

int32_t FramePairs::Take(const cv::Mat& prepared) {
  const int32_t slot = count_ % 2;
  slots_[slot] = prepared;
  if (slot == 1 && AppendPatchBlock(slots_[0], slots_[1], patches_) != 0) return -1;
  ++count_;
  return 0;
}

}  // namespace torv::lm_model::omni
