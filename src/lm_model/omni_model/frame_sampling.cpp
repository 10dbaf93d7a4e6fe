#include "lm_model/omni_model/frame_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}


namespace torv::lm_model::omni {
namespace {

// Above this a claimed frame count is no real video's (ten hours at 10 000 fps is 3.6e8); it would
// also overflow (count - 1) x k. Such a stream is sampled by timestamps.
constexpr int64_t kMaxFrameCount = int64_t{1} << 40;

bool UsableRate(double fps) { return std::isfinite(fps) && fps > 0.0; }

}  // namespace

int64_t StreamFrameCount(int64_t frame_count, int64_t duration, AVRational time_base,
                         AVRational frame_rate) {
  if (frame_count > 0) return frame_count;
  if (duration <= 0 || duration == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0 ||
      frame_rate.num <= 0 || frame_rate.den <= 0) {
    return 0;
  }
  const double frames = static_cast<double>(duration) * av_q2d(time_base) * av_q2d(frame_rate);
  if (!(frames < static_cast<double>(kMaxFrameCount))) return 0;
  return static_cast<int64_t>(std::floor(frames + 0.5));
}

std::vector<int64_t> SampledFrameNumbers(int64_t total, double fps) {
  if (total <= 0 || total > kMaxFrameCount || !UsableRate(fps)) return {};
  const float seconds = static_cast<float>(total) / static_cast<float>(fps);
  const auto wanted = static_cast<int32_t>(std::min(seconds * kVideoFps, float{kMaxVideoFrames}));
  const int32_t n = std::clamp(wanted, kMinVideoFrames, kMaxVideoFrames);
  std::vector<int64_t> targets;
  for (int32_t k = 0; k < n; ++k) {
    const float spread = static_cast<float>((total - 1) * k) / static_cast<float>(n - 1);
    targets.push_back(static_cast<int64_t>(std::round(spread)));
  }
  return targets;
}

FrameSampler::FrameSampler(int64_t total, double fps)
    : frame_targets_(SampledFrameNumbers(total, fps)),
      first_timestamp_(AV_NOPTS_VALUE),
      last_timestamp_(AV_NOPTS_VALUE) {
  by_timestamp_ = frame_targets_.empty();
  target_count_ = by_timestamp_ ? kMaxVideoFrames : static_cast<int32_t>(frame_targets_.size());
}

int32_t FrameSampler::Take(int64_t frame_number, int64_t timestamp, AVRational time_base) {
  int32_t copies = 0;
  if (!by_timestamp_) {
    while (taken_ < target_count_ && frame_targets_[taken_] <= frame_number) {
      ++taken_;
      ++copies;
    }
    return copies;
  }
  if (timestamp == AV_NOPTS_VALUE) {
    timestamp = last_timestamp_ == AV_NOPTS_VALUE ? 0 : last_timestamp_;
  }
  if (first_timestamp_ == AV_NOPTS_VALUE) first_timestamp_ = timestamp;
  last_timestamp_ = timestamp;
  // Timestamps are the file's word: a difference that overflows is as late as can be.
  int64_t elapsed = 0;
  if (__builtin_sub_overflow(timestamp, first_timestamp_, &elapsed)) {
    elapsed = timestamp > first_timestamp_ ? INT64_MAX : INT64_MIN;
  }
  // Without a usable time base every decoded frame counts as the next half second.
  const bool timed = time_base.num > 0 && time_base.den > 0;
  const AVRational target_step = {1, static_cast<int>(kVideoFps)};
  while (taken_ < target_count_ &&
         (timed ? av_compare_ts(elapsed, time_base, taken_, target_step) >= 0 : copies == 0)) {
    ++taken_;
    ++copies;
  }
  return copies;
}

int32_t FrameSampler::Completion() const { return std::max(0, kMinVideoFrames - taken_); }

}  // namespace torv::lm_model::omni
