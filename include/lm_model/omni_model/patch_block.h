// Frames to the omni vision encoder's input: each frame resized to the encoder's frame size, two
// frames (an image: the same frame twice; a video: a pair of consecutive sampled frames)
// normalised into a planar block [time 2][channel 3][448][448] and cut into 1024 patch rows of
// 1176 floats, every four consecutive rows one 2 x 2 merge window, the windows row-major.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace torv::lm_model::omni {

// The vision encoder's geometry: 14-pixel patches merged 2 x 2, a grid of 32 x 32 patches over a
// 448 x 448 frame, two frames (time steps) of three channels per block.
inline constexpr int32_t kPatchSize = 14;
inline constexpr int32_t kMergeSize = 2;
inline constexpr int32_t kGridSize = 32;
inline constexpr int32_t kFrameTimeSteps = 2;
inline constexpr int32_t kFrameChannels = 3;
inline constexpr int32_t kFrameHeight = kGridSize * kPatchSize;
inline constexpr int32_t kFrameWidth = kGridSize * kPatchSize;

// Per-channel mean and deviation of the encoder's training pictures (red, green, blue); plane c
// of a frame is normalised with entry c whatever order the frame's channels are in.
inline constexpr std::array<float, 3> kImageMean = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr std::array<float, 3> kImageStd = {0.26862954f, 0.26130258f, 0.27577711f};

// The planar block viewed as [time][channel][row block][row in window][row in patch]
// [column block][column in window][column in patch], and the order the encoder reads it in:
// [row block][column block][row in window][column in window][channel][time][row in patch]
// [column in patch].
inline const std::vector<size_t> kPatchShape = {
    kFrameTimeSteps, kFrameChannels, kGridSize / kMergeSize,
    kMergeSize,      kPatchSize,     kGridSize / kMergeSize,
    kMergeSize,      kPatchSize};
inline const std::vector<size_t> kPatchPerm = {2, 5, 3, 6, 1, 0, 4, 7};

// One block: 1024 patch rows of 1176 floats.
inline constexpr size_t kPatchRows = static_cast<size_t>(kGridSize) * kGridSize;
inline constexpr size_t kPatchLength =
    static_cast<size_t>(kFrameChannels) * kFrameTimeSteps * kPatchSize * kPatchSize;
inline constexpr size_t kPatchBlockFloats = kPatchRows * kPatchLength;

// Whether PrepareFrame logs "image memory not continuous" when it has to copy a frame first.
enum class ContinuityWarning { kQuiet, kLog };

// prepared = frame resized to kFrameWidth x kFrameHeight with bicubic interpolation, after
// copying a frame whose memory is not continuous. 0, or -1 after one error line when frame is
// not a non-empty 8-bit three-channel matrix or OpenCV fails.
int32_t PrepareFrame(const cv::Mat& frame, ContinuityWarning warning, cv::Mat& prepared);

// Appends the block of two prepared frames (time step 0 from first, 1 from second) to patches:
// kPatchBlockFloats floats, each byte scaled by 1/255 and normalised with kImageMean/kImageStd,
// then permuted by kPatchPerm. 0, or -1 after one error line, patches unchanged, when a frame is
// not an 8-bit three-channel matrix of the frame size or memory runs out.
int32_t AppendPatchBlock(const cv::Mat& first, const cv::Mat& second, std::vector<float>& patches);

}  // namespace torv::lm_model::omni
