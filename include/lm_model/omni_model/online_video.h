// NV12 frames fed by the application in online mode, gathered into the vision encoder's pairs.
//
// Threads: as FramePairs: one thread at a time.
#pragma once

#include <cstdint>

#include "lm_model/omni_model/frame_pairs.h"

namespace torv::lm_model::omni {

// One fed frame: width x height luma bytes at y, width x height / 2 interleaved chroma bytes at
// uv (used in place when they directly follow the luma bytes, copied otherwise), converted to red,
// green, blue and added to frames. 0 when taken, and also when frames already holds
// kMaxVideoFrames (the line "video online mode only support 10 frames, this frame will be
// discarded"; the frame is dropped). -1 after one error line, nothing taken, when a plane is null,
// a size is not positive or odd, width x height overflows, or the frame cannot be prepared.
int32_t LoadVideoOnline(const uint8_t* y, const uint8_t* uv, int32_t width, int32_t height,
                        FramePairs& frames);

}  // namespace torv::lm_model::omni
