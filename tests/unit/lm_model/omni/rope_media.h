// The media records the position tests give GetRopeIndex.
#pragma once

#include <cstdint>

#include "lm_model/omni_model/positions.h"

namespace torv::lm_model::omni::testing_media {

// Marks an image of the given grid as present and sets the audio token count; the video fields
// keep their defaults.
inline RopeMedia WithImage(Grid grid, int32_t audio_tokens = 0) {
  RopeMedia media;
  media.has_image = true;
  media.image = grid;
  media.audio_token_count = audio_tokens;
  return media;
}

// Marks a video as present; sound sets whether the audio tokens are the video's own track, to be
// interleaved with its frames.
inline RopeMedia WithVideo(Grid grid, float seconds, int32_t audio_tokens, bool sound) {
  RopeMedia media;
  media.has_video = true;
  media.video = grid;
  media.video_second_per_grid = seconds;
  media.audio_token_count = audio_tokens;
  media.audio_from_video = sound;
  return media;
}

}  // namespace torv::lm_model::omni::testing_media
