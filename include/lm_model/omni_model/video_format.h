// The frames the omni vision encoder sees of one video, decoded or fed: two a second, at least two
// from a file, at most ten (five seconds). Decoders, feeds and the pairs of frames share them.
#pragma once

#include <cstdint>

namespace torv::lm_model::omni {

inline constexpr float kVideoFps = 2.0f;
inline constexpr int32_t kMinVideoFrames = 2;
inline constexpr int32_t kMaxVideoFrames = 10;

}  // namespace torv::lm_model::omni
