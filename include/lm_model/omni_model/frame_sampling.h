// Which decoded frames of a video file the vision encoder sees: up to kMaxVideoFrames frames at
// about two frames per second.
//
// With a known frame count and frame rate, n = trunc(count / fps x 2) frames (2 to 10) are spread
// evenly from the first frame to the last: target k is frame round((count - 1) x k / (n - 1)).
// Each decoded frame is taken once for every pending target at or before it, so targets that
// fall on one frame (a one-frame file, a 1 fps video) repeat that frame instead of being lost.
//
// A stream that gives no usable count or rate (no frame count and no duration, a rate of 0 or not
// a number) is sampled by its decoded timestamps instead: target k is the first frame at least
// k / 2 seconds after the first frame, for k below kMaxVideoFrames. This differs from the
// spread: a video longer than five seconds gives its first five seconds, not frames spread over
// its whole length, and a shorter one gives fewer frames.
//
// Either way, a stream that ends with fewer than two frames taken repeats its last decoded frame
// up to two, so a one-frame video still makes a pair.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "lm_model/omni_model/video_format.h"

namespace torv::lm_model::omni {

// The stream's frame count as sampling reads it: frame_count when positive, else
// floor(duration x time_base x fps + 0.5) when the duration and both parts of the rate are
// positive, else 0 (unknown).
int64_t StreamFrameCount(int64_t frame_count, int64_t duration, AVRational time_base,
                         AVRational frame_rate);

// The frame numbers targeted in a stream of total frames at fps frames per second, in order;
// empty when total or fps is unusable and the stream is sampled by timestamps.
std::vector<int64_t> SampledFrameNumbers(int64_t total, double fps);

class FrameSampler {
 public:
  FrameSampler(int64_t total, double fps);

  // Copies of decoded frame number frame_number (0, 1, 2 ... over all the stream's decoded
  // frames) to take; timestamp is its presentation time in time_base units (AV_NOPTS_VALUE:
  // the previous frame's time). Never more than the frames left under kMaxVideoFrames.
  int32_t Take(int64_t frame_number, int64_t timestamp, AVRational time_base);

  // Copies of the last decoded frame that complete kMinVideoFrames at the end of the stream.
  int32_t Completion() const;

  // Every target is taken: no later frame can be.
  bool Done() const { return taken_ >= target_count_; }

 private:
  bool by_timestamp_;
  std::vector<int64_t> frame_targets_;
  int32_t target_count_;
  int32_t taken_ = 0;
  int64_t first_timestamp_;
  int64_t last_timestamp_;
};

}  // namespace torv::lm_model::omni
