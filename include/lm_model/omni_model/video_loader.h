// A video file of a conversation to the vision encoder's patch blocks and, when the conversation
// has no sound of its own, its sound track to the audio encoder's samples. The file is decoded
// once from start to end; only the sampled frames (frame_sampling.h) are converted to red, green,
// blue and prepared (the decoding itself is sampled_video.h's).
//
// Threads: no shared state; may run on several threads at once (FFmpeg decodes with threads of
// its own inside the call).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/frame_pairs.h"
#include "lm_model/omni_model/sampled_video.h"

namespace torv::lm_model::omni {

struct OfflineVideo {
  FramePairs frames;                   // the sampled frames and their pairs' blocks
  std::vector<int64_t> frame_numbers;  // decoded frame number of each frame taken, in order
  std::vector<float> sound;            // the sound track, 16 kHz mono, at most 30 seconds
  bool sound_used = false;             // a sound track was decoded (the audio road then runs)
};

// Decodes the video at path into video (emptied first). 0, or -1 with video left empty after
// the error line of the failure: "Could not open video file." (missing, not a regular file, not a
// container FFmpeg reads; a line naming the cause comes first), "Could not find stream info.",
// "No video stream found.", or a line saying no complete pair of frames could be made (no
// decodable frame, a frame that cannot be converted or prepared). A damaged or truncated file
// keeps what was decoded before the damage; single packets the decoder refuses are skipped. A
// sound track that cannot be decoded is left out after a warning line.
int32_t LoadVideoOffline(const std::string& path, VideoSound sound, OfflineVideo& video);

}  // namespace torv::lm_model::omni
