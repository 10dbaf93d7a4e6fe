// The media blocks of omni prompts, written by hand for the tests from what the model expects,
// not from the engine's code: the prompt ids a test expects for a conversation with an image,
// a sound, a video, or a video with its sound track.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/omni_bundle.h"

namespace torv::testing {

// "<|im_end|>\n<|im_start|>user\n": a user turn of its own for a medium the user wrote no text
// beside.
inline const std::vector<int32_t> kOmniUserTurnOpening = {151645, 198, 151644, 872, 198};

// "<|im_end|>\n<|im_start|>assistant\n" ends a rendered prompt; media blocks go before it.
inline constexpr size_t kOmniAnswerOpeningIds = 5;

// A grid's rows after the encoder's 2 x 2 merge: t x h x w / 4.
inline size_t OmniGridRows(const std::array<int, 3>& grid) {
  return static_cast<size_t>(grid[0]) * static_cast<size_t>(grid[1]) *
         static_cast<size_t>(grid[2]) / 4;
}

// The vision start, one placeholder per merged row of the grid, the vision end.
inline std::vector<int32_t> OmniVisionBlock(const std::array<int, 3>& grid, int32_t pad) {
  std::vector<int32_t> block = {kOmniVisionStart};
  block.insert(block.end(), OmniGridRows(grid), pad);
  block.push_back(kOmniVisionEnd);
  return block;
}

inline std::vector<int32_t> OmniImageBlock(const std::array<int, 3>& grid) {
  return OmniVisionBlock(grid, kOmniImagePad);
}

inline std::vector<int32_t> OmniVideoBlock(const std::array<int, 3>& grid) {
  return OmniVisionBlock(grid, kOmniVideoPad);
}

// The audio start, one placeholder per audio row, the audio end.
inline std::vector<int32_t> OmniAudioBlock(int32_t placeholders) {
  std::vector<int32_t> block = {kOmniAudioStart};
  block.insert(block.end(), static_cast<size_t>(placeholders), kOmniAudioPad);
  block.push_back(kOmniAudioEnd);
  return block;
}

// A video with its sound track, as the model saw such videos in training: each frame pair covers
// one second and each audio row 1 / 25 of a second; the two alternate in stretches of two seconds
// (two pairs' rows, then 50 audio rows), video first, inside the vision and audio markers. The
// block always opens a user turn of its own.
inline std::vector<int32_t> OmniVideoWithSoundBlock(const std::array<int, 3>& grid,
                                                    int32_t audio_placeholders) {
  constexpr int32_t kPairsPerStretch = 2;
  constexpr int32_t kAudioRowsPerStretch = 50;
  const size_t rows_per_pair = OmniGridRows({1, grid[1], grid[2]});
  const int32_t pairs = grid[0];
  const int32_t stretches =
      std::max((pairs + kPairsPerStretch - 1) / kPairsPerStretch,
               (audio_placeholders + kAudioRowsPerStretch - 1) / kAudioRowsPerStretch);
  std::vector<int32_t> block = kOmniUserTurnOpening;
  block.insert(block.end(), {kOmniVisionStart, kOmniAudioStart});
  for (int32_t s = 0; s < stretches; ++s) {
    const int32_t video_pairs = std::clamp(pairs - s * kPairsPerStretch, 0, kPairsPerStretch);
    block.insert(block.end(), rows_per_pair * static_cast<size_t>(video_pairs), kOmniVideoPad);
    const int32_t audio_rows =
        std::clamp(audio_placeholders - s * kAudioRowsPerStretch, 0, kAudioRowsPerStretch);
    block.insert(block.end(), static_cast<size_t>(audio_rows), kOmniAudioPad);
  }
  block.insert(block.end(), {kOmniAudioEnd, kOmniVisionEnd});
  return block;
}

// The block behind a user-turn opening of its own.
inline std::vector<int32_t> InOwnUserTurn(const std::vector<int32_t>& block) {
  std::vector<int32_t> opened = kOmniUserTurnOpening;
  opened.insert(opened.end(), block.begin(), block.end());
  return opened;
}

// The rendered prompt's ids with the blocks, in order, before the answer's opening.
inline std::vector<int32_t> WithMediaBlocks(std::vector<int32_t> ids,
                                            const std::vector<std::vector<int32_t>>& blocks) {
  auto at = ids.end() - static_cast<std::ptrdiff_t>(std::min(ids.size(), kOmniAnswerOpeningIds));
  for (const std::vector<int32_t>& block : blocks) {
    at = ids.insert(at, block.begin(), block.end()) + static_cast<std::ptrdiff_t>(block.size());
  }
  return ids;
}

}  // namespace torv::testing
