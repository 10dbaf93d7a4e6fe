// The frames of one video, offline or fed, gathered two by two into the vision encoder's patch
// blocks: even-numbered frames wait in slot 0, and each odd-numbered frame completes a pair whose
// block is appended. An odd last frame stays in its slot without a block.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "lm_model/omni_model/patch_block.h"
#include "lm_model/omni_model/video_format.h"

namespace torv::lm_model::omni {

class FramePairs {
 public:
  // Prepares an 8-bit three-channel frame (red, green, blue) into the next slot and appends the
  // pair's block when it completes one; copies > 1 takes the same frame that many times. 0, or -1
  // after one error line when the frame cannot be prepared or a block cannot be appended (memory).
  // The caller keeps the count at most kMaxVideoFrames.
  int32_t Add(const cv::Mat& frame, int32_t copies = 1);

  // Frames taken so far.
  int32_t count() const { return count_; }
  // The complete pairs' blocks, kPatchBlockFloats floats each.
  const std::vector<float>& patches() const { return patches_; }

 private:
  int32_t Take(const cv::Mat& prepared);

  std::array<cv::Mat, 2> slots_;
  int32_t count_ = 0;
  std::vector<float> patches_;
};

}  // namespace torv::lm_model::omni
