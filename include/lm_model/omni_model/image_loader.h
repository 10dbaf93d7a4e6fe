// An image file of a conversation to the omni vision encoder's patch block.
//
// Threads: no shared state; may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/patch_block.h"
#include "lm_model/omni_model/positions.h"

namespace torv::lm_model::omni {

// (t, h, w) patch grid of an image, as the position ids take it: one block of both time steps,
// 32 x 32 patches.
inline constexpr Grid kImageGrid = {1, kGridSize, kGridSize};
// The vision encoder's rows for one image.
inline constexpr int64_t kImageRows = MergedRows(kImageGrid);

// Reads the image at path (opened as given) in colour and replaces patches with its block: the
// frame prepared and used for both time steps, kPatchBlockFloats floats. 0, or -1 after the line
// "Failed to load image: " + path (patches then empty) when the file is missing or not a regular
// file (a directory, a pipe, a device), is not an image OpenCV decodes, or cannot be prepared.
int32_t LoadImageOffline(const std::string& path, std::vector<float>& patches);

}  // namespace torv::lm_model::omni
