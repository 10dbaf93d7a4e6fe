/*
 * Reads a media container through FFmpeg, which takes its bytes from an open file descriptor
 * through the read and seek callbacks here. Open must succeed before the other calls; FirstStream
 * finds a stream, and OpenDecoder opens a decoder for it. ReadPackets hands each packet to a
 * callback, which may pass it on to DecodePacket. The reader context holds the address of the
 * member fd_, so it is torn down in the destructor before the file.
 */
#include "lm_model/omni_model/media_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The decoder's own worker threads for one stream; slice threading adds no delay of frames.
constexpr int kDecodingThreads = 4;

// FFmpeg's reader buffer: what it reads from the file at a time.
constexpr int kReaderBufferBytes = 64 * 1024;

// Repeats a read that a signal interrupted. Returns the byte count, AVERROR_EOF at the end of the
// file, or any other failure as a negative FFmpeg error built from errno.
int ReadFromFile(void* opaque, uint8_t* buffer, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// AVSEEK_SIZE asks for the file's length and moves nothing. AVSEEK_FORCE is masked off so lseek
// gets only a plain SEEK_SET, SEEK_CUR or SEEK_END.
int64_t SeekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace

MediaFile::~MediaFile() {
  // The container goes before the reader it reads through; the file closes last.
  format_.reset();
  io_.reset();
}

MediaOpenStatus MediaFile::Open(const std::string& path) {
  path_ = path;
  std::string error;
  if (!file_.Open(path, error)) {
    TORV_LOG_ERROR(kTag, "the media file cannot be read: {}", error);
    return MediaOpenStatus::kCannotOpen;
  }
  fd_ = file_.fd();
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReaderBufferBytes));
  if (buffer != nullptr) {
    io_.reset(
        avio_alloc_context(buffer, kReaderBufferBytes, 0, &fd_, ReadFromFile, nullptr, SeekInFile));
    // The buffer passes to the reader context only once that context exists; if it was not made,
    // the buffer is freed here.
    if (!io_) av_free(buffer);
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!io_ || format == nullptr) {
    avformat_free_context(format);
    TORV_LOG_ERROR(kTag, "no memory to read the media file {}", path);
    return MediaOpenStatus::kCannotOpen;
  }
  format->pb = io_.get();
  // With custom IO the container does not close pb; io_ frees it after format_ is gone.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  const int opened = avformat_open_input(&format, nullptr, nullptr, nullptr);
  if (opened < 0) {
    TORV_LOG_ERROR(kTag, "the media file {} is not a container FFmpeg reads: {}", path,
                   MediaErrorText(opened));
    return MediaOpenStatus::kCannotOpen;
  }
  // The container is kept even when the stream info fails, so the caller can still see it after
  // kNoStreamInfo.
  format_.reset(format);
  const int found = avformat_find_stream_info(format, nullptr);
  if (found < 0) {
    TORV_LOG_ERROR(kTag, "the streams of the media file {} cannot be read: {}", path,
                   MediaErrorText(found));
    return MediaOpenStatus::kNoStreamInfo;
  }
  return MediaOpenStatus::kOpened;
}

int32_t MediaFile::FirstStream(AVMediaType type) const {
  for (unsigned i = 0; format_ && i < format_->nb_streams; ++i) {
    if (format_->streams[i]->codecpar->codec_type == type) return static_cast<int32_t>(i);
  }
  return -1;
}

void MediaFile::ReadPackets(const std::function<bool(const AVPacket&)>& on_packet) {
  PacketHandle packet(av_packet_alloc());
  if (!packet) {
    TORV_LOG_WARN(kTag, "no memory to read the packets of the media file {}", path_);
    return;
  }
  for (;;) {
    const int read = av_read_frame(format_.get(), packet.get());
    if (read < 0) {
      if (read != AVERROR_EOF) {
        TORV_LOG_WARN(kTag, "reading the media file {} stopped: {}", path_, MediaErrorText(read));
      }
      return;
    }
    const bool more = on_packet(*packet);
    // The packet is unreferenced after each callback, so the callback cannot keep its data past
    // the call. Returning false stops the reading early.
    av_packet_unref(packet.get());
    if (!more) return;
  }
}

int32_t OpenDecoder(const AVStream& stream, CodecContextHandle& decoder) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) {
    TORV_LOG_ERROR(kTag, "no decoder for the codec {} of stream {}",
                   avcodec_get_name(stream.codecpar->codec_id), stream.index);
    return -1;
  }
  decoder.reset(avcodec_alloc_context3(codec));
  int status =
      decoder ? avcodec_parameters_to_context(decoder.get(), stream.codecpar) : AVERROR(ENOMEM);
  if (status >= 0) {
    decoder->thread_count = kDecodingThreads;
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->pkt_timebase = stream.time_base;
    status = avcodec_open2(decoder.get(), codec, nullptr);
  }
  if (status < 0) {
    TORV_LOG_ERROR(kTag, "the {} decoder of stream {} cannot be opened: {}", codec->name,
                   stream.index, MediaErrorText(status));
    decoder.reset();
    return -1;
  }
  return 0;
}

void DecodePacket(AVCodecContext& decoder, const AVPacket* packet, AVFrame& frame,
                  const std::function<void(const AVFrame&)>& on_frame) {
  // A null packet flushes the decoder. A real packet that cannot be sent ends the call, but after
  // a flush the frames still queued are drained anyway.
  if (avcodec_send_packet(&decoder, packet) < 0 && packet != nullptr) return;
  // Drains until the decoder needs more input, reaches its end or fails. Each frame is
  // unreferenced after its callback, so the same AVFrame is reused.
  while (avcodec_receive_frame(&decoder, &frame) >= 0) {
    on_frame(frame);
    av_frame_unref(&frame);
  }
}

std::string MediaErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

}  // namespace torv::lm_model::omni
