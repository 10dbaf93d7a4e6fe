// One decoding of a video file from start to end: its frames sampled by the rule of
// frame_sampling.h and, when asked, its sound track as the audio encoder's samples. What becomes
// of a sampled frame is the caller's: the omni model prepares it into patch blocks
// (video_loader.h), torv-cli's online demo turns it into a fed NV12 frame (video_feeds.h), so both
// see the same frames of a file.
//
// Threads: no shared state; may run on several threads at once (FFmpeg decodes with threads of
// its own inside the call).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace torv::lm_model::omni {

// Whether the video's sound track is decoded: only when the conversation holds no audio item.
enum class VideoSound { kIgnore, kCollect };

// Takes decoded frame number `number` (0, 1, 2 ... over the stream's decoded frames) `copies`
// times (targets that fall on one frame repeat it). 0 to go on; non-zero stops the decoding, the
// caller having written its own error line.
using SampledFrameTaker =
    std::function<int32_t(const AVFrame& frame, int64_t number, int32_t copies)>;

struct SampledVideoSound {
  std::vector<float> samples;  // 16 kHz mono, at most 30 seconds
  bool used = false;           // a sound track was decoded (the audio road then runs)
};

// Decodes the video at path, handing every sampled frame to take in order; a stream that ends
// before two frames were taken hands its last decoded frame once more to make up two. sound
// receives the first audio stream when collected. decoded_frames counts the stream's decoded
// frames. 0; or -1 after the error line of the failure: "Could not open video file." (missing,
// not a regular file, not a container FFmpeg reads; a line naming the cause comes first), "Could
// not find stream info.", "No video stream found.", a decoder that cannot be opened, or take
// stopping. A damaged or truncated file keeps what was decoded before the damage; single packets
// the decoder refuses are skipped. A sound track that cannot be decoded is left out after a
// warning line.
int32_t DecodeSampledVideo(const std::string& path, VideoSound sound, const SampledFrameTaker& take,
                           SampledVideoSound& sound_track, int64_t& decoded_frames);

}  // namespace torv::lm_model::omni
