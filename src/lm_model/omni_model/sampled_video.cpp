/*
 * Decodes one video file, passing each decoded video frame to a FrameSampler that decides how many
 * copies of it go to the caller's taker. When asked, it also decodes the file's first audio stream
 * into a SoundTrack in the same pass. VideoDecoding opens the file and the first video stream's
 * decoder and builds the sampler. It then reads packets, sending video packets to the decoder and
 * audio packets to the sound track, and decodes once more with no packet. Finish pads a short
 * stream with its last frame and moves the sound samples out. A failing taker stops further frames
 * and makes the result -1.
 */
#include "lm_model/omni_model/sampled_video.h"

#include <optional>

#include "lm_model/omni_model/frame_sampling.h"
#include "lm_model/omni_model/media_file.h"
#include "lm_model/omni_model/sound_track.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The decoding of one video file: its streams, sampler and state while packets are read.
class VideoDecoding {
 public:
  VideoDecoding(const std::string& path, const SampledFrameTaker& take, SampledVideoSound& sound)
      : path_(path), take_(take), sound_out_(sound) {}

  // decoded_frames is written even when decoding failed, so callers can report how many frames
  // were seen.
  int32_t Run(VideoSound sound, int64_t& decoded_frames) {
    const int32_t status = Decode(sound);
    decoded_frames = decoded_frames_;
    return status;
  }

 private:
  int32_t Decode(VideoSound sound) {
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
    // The sampler is built from the stream's frame count estimate and average rate before any
    // frame arrives, since Take is asked once per frame number.
    sampler_.emplace(StreamFrameCount(stream.nb_frames, stream.duration, stream.time_base,
                                      stream.avg_frame_rate),
                     av_q2d(stream.avg_frame_rate));
    time_base_ = stream.time_base;
    // A missing or unopenable sound stream leaves sound_stream_ at -1, and audio packets then
    // match no stream.
    if (sound == VideoSound::kCollect) OpenSoundTrack();
    file_.ReadPackets([this](const AVPacket& packet) { return OnPacket(packet); });
    // After the packets, DecodePacket is called once with no packet; any frames it yields pass
    // through OnFrame like the rest.
    DecodePacket(*decoder_, nullptr, *frame_, [this](const AVFrame& frame) { OnFrame(frame); });
    return Finish();
  }

  void OpenSoundTrack() {
    sound_stream_ = file_.FirstStream(AVMEDIA_TYPE_AUDIO);
    if (sound_stream_ < 0) return;
    if (sound_.Open(*file_.format()->streams[sound_stream_]) != 0) {
      TORV_LOG_WARN(kTag, "the sound track of {} is left out", path_);
      sound_stream_ = -1;
      return;
    }
    sound_out_.used = true;
  }

  bool OnPacket(const AVPacket& packet) {
    // Video is decoded only until the sampler is done or a take failed; audio only until the sound
    // track is full.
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
    // Frame numbers count decoded frames from 0 in decode order, independent of timestamps.
    const int64_t number = decoded_frames_++;
    const int32_t copies = sampler_->Take(number, frame.best_effort_timestamp, time_base_);
    // A nonzero taker result sets failed_, which stops every later frame and makes Run return -1.
    if (copies > 0 && take_(frame, number, copies) != 0) failed_ = true;
    // Held (by reference, not copied) in case the stream ends before two frames were taken.
    av_frame_unref(last_frame_.get());
    // If the reference fails, last_frame_ stays empty, and CompleteLeastFrames finds buf[0] null
    // and repeats nothing.
    if (av_frame_ref(last_frame_.get(), &frame) < 0) av_frame_unref(last_frame_.get());
  }

  int32_t Finish() {
    // Padding is asked for only when no take failed and the sampler still wants frames; Completion
    // gives the number of copies.
    if (!failed_ && !sampler_->Done()) CompleteLeastFrames();
    if (sound_stream_ >= 0) {
      sound_.Finish();
      sound_out_.samples = std::move(sound_.samples());
    }
    return failed_ ? -1 : 0;
  }

  // A stream that ended before two frames were taken repeats its last decoded frame.
  void CompleteLeastFrames() {
    const int32_t copies = sampler_->Completion();
    if (copies > 0 && last_frame_->buf[0] != nullptr &&
        take_(*last_frame_, decoded_frames_ - 1, copies) != 0) {
      failed_ = true;
    }
  }

  // These three are references, so a VideoDecoding must not outlive the arguments it was built
  // from; DecodeSampledVideo builds and runs it in one expression.
  const std::string& path_;
  const SampledFrameTaker& take_;
  SampledVideoSound& sound_out_;
  MediaFile file_;
  int32_t video_stream_ = -1;
  int32_t sound_stream_ = -1;
  CodecContextHandle decoder_;
  FrameHandle frame_;
  std::optional<FrameSampler> sampler_;
  AVRational time_base_{0, 1};
  SoundTrack sound_;
  FrameHandle last_frame_;
  int64_t decoded_frames_ = 0;
  bool failed_ = false;
};

}  // namespace

int32_t DecodeSampledVideo(const std::string& path, VideoSound sound, const SampledFrameTaker& take,
                           SampledVideoSound& sound_track, int64_t& decoded_frames) {
  // Both outputs are reset first, so nothing from an earlier call survives a failing file.
  sound_track = SampledVideoSound();
  decoded_frames = 0;
  return VideoDecoding(path, take, sound_track).Run(sound, decoded_frames);
}

}  // namespace torv::lm_model::omni
