#include "lm_model/omni_model/video_loader.h"

#include <opencv2/core/mat.hpp>

#include <optional>

#include "lm_model/omni_model/frame_sampling.h"
#include "lm_model/omni_model/media_file.h"
#include "lm_model/omni_model/sound_track.h"
#include "utils/log.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Converts decoded frames to packed red, green, blue of the same size, bicubic as the model's
// video road has always been.
class RgbConverter {
 public:
  // rgb = the frame's pixels as an 8-bit three-channel matrix over the converter's own buffer
  // (its rows may be padded). 0, or -1 after one error line.
  int32_t Convert(const AVFrame& frame, cv::Mat& rgb) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height, format,
                                       frame.width, frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                       nullptr, nullptr, nullptr));
    rgb_.reset(av_frame_alloc());
    int status = scaler_ && rgb_ ? 0 : AVERROR(EINVAL);
    if (status >= 0) {
      rgb_->format = AV_PIX_FMT_RGB24;
      rgb_->width = frame.width;
      rgb_->height = frame.height;
      status = av_frame_get_buffer(rgb_.get(), 0);
    }
    if (status >= 0) {
      status = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, rgb_->data,
                         rgb_->linesize);
    }
    if (status < 0) {
      TORV_LOG_ERROR(kTag, "a decoded frame of {} x {} {} cannot be converted to RGB: {}",
                     frame.width, frame.height,
                     av_get_pix_fmt_name(format) != nullptr ? av_get_pix_fmt_name(format) : "?",
                     MediaErrorText(status));
      return -1;
    }
    rgb = cv::Mat(frame.height, frame.width, CV_8UC3, rgb_->data[0],
                  static_cast<size_t>(rgb_->linesize[0]));
    return 0;
  }

 private:
  ScalerHandle scaler_;
  FrameHandle rgb_;
};

// The decoding of one video file: its streams, sampler and state while packets are read.
class VideoDecoding {
 public:
  VideoDecoding(const std::string& path, OfflineVideo& video) : path_(path), video_(video) {}

  int32_t Run(VideoSound sound) {
    const MediaOpenStatus opened = file_.Open(path_);
    if (opened != MediaOpenStatus::kOpened) {
      TORV_LOG_ERROR(kTag, opened == MediaOpenStatus::kNoStreamInfo ? "Could not find stream info."
                                                                    : "Could not open video file.");
      return -1;
    }
    video_stream_ = file_.FirstStream(AVMEDIA_TYPE_VIDEO);
    if (video_stream_ < 0) {
      TORV_LOG_ERROR(kTag, "No video stream found.");
      return -1;
    }
    const AVStream& stream = *file_.format()->streams[video_stream_];
    if (OpenDecoder(stream, decoder_) != 0) return -1;
    frame_.reset(av_frame_alloc());
    last_frame_.reset(av_frame_alloc());
    if (!frame_ || !last_frame_) {
      TORV_LOG_ERROR(kTag, "no memory to decode the video {}", path_);
      return -1;
    }
    sampler_.emplace(StreamFrameCount(stream.nb_frames, stream.duration, stream.time_base,
                                      stream.avg_frame_rate),
                     av_q2d(stream.avg_frame_rate));
    time_base_ = stream.time_base;
    if (sound == VideoSound::kCollect) OpenSoundTrack();
    file_.ReadPackets([this](const AVPacket& packet) { return OnPacket(packet); });
    DecodePacket(*decoder_, nullptr, *frame_, [this](const AVFrame& frame) { OnFrame(frame); });
    return Finish();
  }

 private:
  void OpenSoundTrack() {
    sound_stream_ = file_.FirstStream(AVMEDIA_TYPE_AUDIO);
    if (sound_stream_ < 0) return;
    if (sound_.Open(*file_.format()->streams[sound_stream_]) != 0) {
      TORV_LOG_WARN(kTag, "the sound track of {} is left out", path_);
      sound_stream_ = -1;
      return;
    }
    video_.sound_used = true;
  }

  bool OnPacket(const AVPacket& packet) {
    if (packet.stream_index == video_stream_ && !Stopped()) {
      DecodePacket(*decoder_, &packet, *frame_, [this](const AVFrame& frame) { OnFrame(frame); });
    } else if (packet.stream_index == sound_stream_ && !sound_.Full()) {
      sound_.Decode(packet);
    }
    // Once no frame can be taken and the sound is full, the rest of the file changes nothing.
    return !Stopped() || (sound_stream_ >= 0 && !sound_.Full());
  }

  bool Stopped() const { return failed_ || sampler_->Done(); }

  void OnFrame(const AVFrame& frame) {
    if (Stopped()) return;
    const int64_t number = decoded_frames_++;
    const int32_t copies = sampler_->Take(number, frame.best_effort_timestamp, time_base_);
    if (copies > 0) Keep(frame, number, copies);
    // Held (by reference, not copied) in case the stream ends before two frames were taken.
    av_frame_unref(last_frame_.get());
    if (av_frame_ref(last_frame_.get(), &frame) < 0) av_frame_unref(last_frame_.get());
  }

  void Keep(const AVFrame& frame, int64_t number, int32_t copies) {
    cv::Mat rgb;
    if (converter_.Convert(frame, rgb) != 0 || video_.frames.Add(rgb, copies) != 0) {
      failed_ = true;
      return;
    }
    video_.frame_numbers.insert(video_.frame_numbers.end(), copies, number);
    if (video_.frames.count() >= kMaxVideoFrames) {
      TORV_LOG_WARN(kTag,
                    "video offline mode only support 5 seconds, remaining time will be discarded");
    }
  }

  int32_t Finish() {
    if (!failed_ && !sampler_->Done()) CompleteLeastFrames();
    if (sound_stream_ >= 0) {
      sound_.Finish();
      video_.sound = std::move(sound_.samples());
    }
    if (failed_ || video_.frames.patches().empty()) {
      TORV_LOG_ERROR(kTag, "the video {} yields no pair of frames ({} frames decoded)", path_,
                     decoded_frames_);
      return -1;
    }
    return 0;
  }

  // A stream that ended before two frames were taken repeats its last decoded frame.
  void CompleteLeastFrames() {
    const int32_t copies = sampler_->Completion();
    if (copies > 0 && last_frame_->buf[0] != nullptr) {
      Keep(*last_frame_, decoded_frames_ - 1, copies);
    }
  }

  const std::string& path_;
  OfflineVideo& video_;
  MediaFile file_;
  int32_t video_stream_ = -1;
  int32_t sound_stream_ = -1;
  CodecContextHandle decoder_;
  FrameHandle frame_;
  std::optional<FrameSampler> sampler_;
  AVRational time_base_{0, 1};
  RgbConverter converter_;
  SoundTrack sound_;
  FrameHandle last_frame_;
  int64_t decoded_frames_ = 0;
  bool failed_ = false;
};

}  // namespace

int32_t LoadVideoOffline(const std::string& path, VideoSound sound, OfflineVideo& video) {
  video = OfflineVideo();
  if (VideoDecoding(path, video).Run(sound) != 0) {
    video = OfflineVideo();
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
