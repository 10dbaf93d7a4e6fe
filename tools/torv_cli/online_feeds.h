// torv-cli's omni online demo: a video file's sampled frames and sound fed to an engine in online
// mode the way a camera and a microphone would deliver them, then the turn's texts.
//
// Threads: the caller's thread; the feeds must not overlap a request on the same handle.
#pragma once

#include <torv.h>

#include <cstddef>
#include <string>

#include "lm_model/omni_model/video_feeds.h"

namespace torv_cli {

// The sound a microphone hands over at a time: 100 ms at 16 kHz.
inline constexpr size_t kSoundPieceSamples = 1600;

// Feeds every frame of video, then its sound in pieces of kSoundPieceSamples, then text (empty:
// none). The model answers user text together with sound not at all, but a system text beside
// video and sound it does: with a sound track the text goes as the system's, without one as the
// user's. False after a line naming the feed the engine refused.
bool FeedVideo(torv_handle_t handle, const torv::lm_model::omni::VideoFeeds& video,
               const std::string& text);

}  // namespace torv_cli
