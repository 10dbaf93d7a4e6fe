// A media file from a conversation opened for demuxing, and the decoding steps the audio and video
// loaders share: FFmpeg reads the file through our own reader, so a path naming a pipe or a device
// is refused instead of keeping the demuxer waiting for ever.
//
// Threads: an object is used by one thread at a time; separate objects may run on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/regular_file.h"
#include "lm_model/omni_model/media_handles.h"

namespace torv::lm_model::omni {

// Why MediaFile::Open failed; the loaders name each in their own message.
enum class MediaOpenStatus : int32_t { kOpened = 0, kCannotOpen = -1, kNoStreamInfo = -2 };

class MediaFile {
 public:
  MediaFile() = default;
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  // Opens the regular file at path (also through a link) and reads its stream information. After
  // one error line: kCannotOpen when the path is missing, not a regular file or not a container
  // FFmpeg recognises; kNoStreamInfo when its streams cannot be probed.
  MediaOpenStatus Open(const std::string& path);

  // The opened container; null before a successful Open.
  AVFormatContext* format() const { return format_.get(); }

  // Index of the first stream of the type, or -1.
  int32_t FirstStream(AVMediaType type) const;

  // Reads every packet to the end of the file, handing each to on_packet until it returns false.
  // A read error other than the end of the file stops reading after a warning line naming it:
  // a truncated or damaged file keeps what was read before the damage.
  void ReadPackets(const std::function<bool(const AVPacket&)>& on_packet);

 private:
  common::RegularFile file_;
  int fd_ = -1;  // file_'s descriptor, where FFmpeg's reader finds it
  IoContextHandle io_;
  FormatContextHandle format_;
  std::string path_;
};

// decoder = an opened decoder for the stream, slice-threaded. 0, or -1 after one error line when
// FFmpeg has no decoder for its codec or cannot open it.
int32_t OpenDecoder(const AVStream& stream, CodecContextHandle& decoder);

// Sends packet (null: drain the decoder at the end of the stream) and hands each frame the decoder
// returns to on_frame. A packet the decoder refuses is dropped, and frames are taken as they come:
// one damaged packet does not end the stream.
void DecodePacket(AVCodecContext& decoder, const AVPacket* packet, AVFrame& frame,
                  const std::function<void(const AVFrame&)>& on_frame);

// FFmpeg's text for an error code.
std::string MediaErrorText(int error);

}  // namespace torv::lm_model::omni
