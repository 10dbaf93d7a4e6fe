#include "lm_model/omni_model/sound_resampler.h"

#include <algorithm>

#include "lm_model/omni_model/media_file.h"
#include "utils/log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// FFmpeg's resampler weighs channels by their place when it mixes down (a stereo pair lands at
// 0.707 each); the encoder was trained on the plain average of the channels.
int SetAveragingMatrix(SwrContext& resampler, int channels) {
  const std::vector<double> weights(static_cast<size_t>(channels), 1.0 / channels);
  return swr_set_matrix(&resampler, weights.data(), channels);
}

}  // namespace

int32_t SoundResampler::SetUp(const AVFrame& frame) {
  AVChannelLayout input_layout{};
  int status = 0;
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels <= 0) {
    av_channel_layout_default(&input_layout, frame.ch_layout.nb_channels);
  } else {
    status = av_channel_layout_copy(&input_layout, &frame.ch_layout);
  }
  const int channels = input_layout.nb_channels;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* resampler = nullptr;
  if (status >= 0 && channels > 0 && frame.sample_rate > 0) {
    status = swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, kAudioSampleRate,
                                 &input_layout, format, frame.sample_rate, 0, nullptr);
    resampler_.reset(resampler);
    if (status >= 0) status = SetAveragingMatrix(*resampler_, channels);
    if (status >= 0) status = swr_init(resampler_.get());
  } else if (status >= 0) {
    status = AVERROR(EINVAL);
  }
  av_channel_layout_uninit(&input_layout);
  if (status < 0) {
    const char* format_name = av_get_sample_fmt_name(format);
    TORV_LOG_ERROR(kTag, "no resampler from {} channels of {} at {} Hz to 16 kHz mono: {}",
                   channels, format_name != nullptr ? format_name : "an unknown sample format",
                   frame.sample_rate, MediaErrorText(status));
    resampler_.reset();
    return -1;
  }
  input_rate_ = frame.sample_rate;
  input_format_ = frame.format;
  input_channels_ = channels;
  return 0;
}

bool SoundResampler::SameShape(const AVFrame& frame) const {
  return frame.sample_rate == input_rate_ && frame.format == input_format_ &&
         frame.ch_layout.nb_channels == input_channels_;
}

int32_t SoundResampler::Append(const AVFrame& frame, std::vector<float>& samples) {
  if (set_up_failed_) return -1;
  if (!resampler_ && SetUp(frame) != 0) {
    // One line for the stream, not one per frame.
    set_up_failed_ = true;
    return -1;
  }
  if (!SameShape(frame)) {
    TORV_LOG_WARN(kTag,
                  "a sound frame of {} channels at {} Hz in a stream of {} at {} Hz is skipped",
                  frame.ch_layout.nb_channels, frame.sample_rate, input_channels_, input_rate_);
    return 0;
  }
  return Convert(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples, samples);
}

int32_t SoundResampler::Flush(std::vector<float>& samples) { return Convert(nullptr, 0, samples); }

int32_t SoundResampler::Convert(const uint8_t** input, int input_samples,
                                std::vector<float>& samples) {
  if (!resampler_ || samples.size() >= kAudioMaxSampleCount) return 0;
  // Past the cap nothing is kept, so the output never needs more room than is left under it (a
  // file claiming a rate of a few hertz would otherwise ask for gigabytes); the resampler holds
  // back what does not fit.
  const int64_t wanted =
      av_rescale_rnd(swr_get_delay(resampler_.get(), input_rate_) + input_samples, kAudioSampleRate,
                     input_rate_, AV_ROUND_UP);
  const int64_t room =
      std::min<int64_t>(wanted, static_cast<int64_t>(kAudioMaxSampleCount - samples.size()));
  if (room <= 0) return 0;
  const size_t at = samples.size();
  samples.resize(at + static_cast<size_t>(room));
  auto* output = reinterpret_cast<uint8_t*>(samples.data() + at);
  const int converted =
      swr_convert(resampler_.get(), &output, static_cast<int>(room), input, input_samples);
  if (converted < 0) {
    samples.resize(at);
    TORV_LOG_ERROR(kTag, "the resampler refused {} samples: {}", input_samples,
                   MediaErrorText(converted));
    return -1;
  }
  samples.resize(at + static_cast<size_t>(converted));
  return 0;
}

}  // namespace torv::lm_model::omni
