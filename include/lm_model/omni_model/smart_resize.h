// The frame size the omni vision encoder is given for a requested size: a multiple of the patch
// factor on each edge, the area kept between a least and a greatest pixel count.
//
// Threads: no shared state; may run on several threads at once.
#pragma once

#include <cstdint>

namespace torv::lm_model::omni {

// Edges are multiples of one merged patch: a patch of 14 pixels, merged 2 x 2.
inline constexpr int32_t kPatchFactor = 28;
// Area bounds of the vision encoder: 4 x 28 x 28 and 768 x 28 x 28 pixels.
inline constexpr int64_t kMinFramePixels = 3136;
inline constexpr int64_t kMaxFramePixels = 602112;
// The longer edge may be at most this many times the shorter one.
inline constexpr int32_t kMaxAspectRatio = 200;

// Each edge floored to a multiple of factor (at least factor); an area above max_pixels is
// shrunk and one below min_pixels grown by a common scale, then floored to the factor again.
// 0 with out_height and out_width written, or -1 after one error line with both untouched: the
// longer edge more than kMaxAspectRatio times the shorter (integer division), a non-positive
// edge or factor, or bounds that are not 0 < min_pixels <= max_pixels <= INT32_MAX.
int32_t SmartResize(int32_t height, int32_t width, int32_t factor, int64_t min_pixels,
                    int64_t max_pixels, int32_t& out_height, int32_t& out_width);

}  // namespace torv::lm_model::omni
