// Owners of the FFmpeg objects the omni model's media decoding uses: each one frees its object with
// the library's own release call on every road out, so a decoder that gives up half way leaks
// nothing.
//
// Threads: an owner is used by one thread at a time.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace torv::lm_model::omni {

struct CodecContextRelease {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameRelease {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketRelease {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerRelease {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct ResamplerRelease {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
// A custom reader's buffer belongs to FFmpeg once handed over (it may replace it), so it is freed
// through the context.
struct IoContextRelease {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// Closes what avformat_open_input opened; the reader it was given is owned apart.
struct FormatContextRelease {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextRelease>;
using FrameHandle = std::unique_ptr<AVFrame, FrameRelease>;
using PacketHandle = std::unique_ptr<AVPacket, PacketRelease>;
using ScalerHandle = std::unique_ptr<SwsContext, ScalerRelease>;
using ResamplerHandle = std::unique_ptr<SwrContext, ResamplerRelease>;
using IoContextHandle = std::unique_ptr<AVIOContext, IoContextRelease>;
using FormatContextHandle = std::unique_ptr<AVFormatContext, FormatContextRelease>;

}  // namespace torv::lm_model::omni
