/*
 * Pushes a decoded video into an online-mode engine handle in a fixed order: every frame, then the
 * sound in pieces of kSoundPieceSamples, then one text call. It stops at the first call the engine
 * refuses.
 */
#include "online_feeds.h"

#include <algorithm>
#include <cstdio>

namespace torv_cli {

bool FeedVideo(torv_handle_t handle, const torv::lm_model::omni::VideoFeeds& video,
               const std::string& text) {
  for (size_t i = 0; i < video.frames.size(); ++i) {
    const auto& image = video.frames[i];
    // The frame only borrows the image's y and uv planes, so the image must outlive the call.
    const torv_video_frame_s frame{image.y(), image.uv(), image.width, image.height};
    if (torv_omni_feed_video_online(handle, &frame) != 0) {
      std::fprintf(stderr, "torv-cli: the engine refused video frame %zu (see the lines above)\n",
                   i);
      return false;
    }
  }
  for (size_t at = 0; at < video.sound.size(); at += kSoundPieceSamples) {
    // The last piece takes the remainder: 3500 samples go as 1600, 1600 and 300.
    const size_t count = std::min(kSoundPieceSamples, video.sound.size() - at);
    if (torv_omni_feed_audio_online(handle, video.sound.data() + at, static_cast<int32_t>(count)) !=
        0) {
      std::fprintf(stderr,
                   "torv-cli: the engine refused the sound from sample %zu (see the lines above)\n",
                   at);
      return false;
    }
  }
  const char* given = text.empty() ? nullptr : text.c_str();
  const bool sound = !video.sound.empty();
  // The text call is made even when the text is empty, with null in both slots. With sound, the
  // text goes in the first slot and the second is null; without sound, the other way round.
  if (torv_omni_feed_text_online(handle, sound ? given : nullptr, sound ? nullptr : given) != 0) {
    std::fprintf(stderr, "torv-cli: the engine refused the turn's text (see the lines above)\n");
    return false;
  }
  return true;
}

}  // namespace torv_cli
