#include "lm_model/omni_model/nv12_image.h"

#include <cstring>

#include "lm_model/omni_model/media_file.h"
#include "utils/log.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

const char* PixelFormatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "an unknown pixel format";
}

}  // namespace

int32_t Nv12Converter::Convert(const AVFrame& frame, Nv12Image& image) {
  const int32_t width = frame.width & ~1;
  const int32_t height = frame.height & ~1;
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxNv12Pixels) {
    TORV_LOG_ERROR(kTag,
                   "a video frame of {} x {} cannot be fed: NV12 frames from 2 x 2 to {} "
                   "pixels are made",
                   frame.width, frame.height, kMaxNv12Pixels);
    return -1;
  }
  if ((width != frame.width || height != frame.height) && !crop_told_) {
    TORV_LOG_WARN(kTag, "video frames of {} x {} are fed as {} x {}: NV12 takes even sizes",
                  frame.width, frame.height, width, height);
    crop_told_ = true;
  }
  // The scaler reads the first height rows and width columns of the frame: a crop, not a resize.
  const auto format = static_cast<AVPixelFormat>(frame.format);
  scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, width, height,
                                     AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr));
  // The scaler writes whole vectors past the end of a row: it gets FFmpeg's own padded planes,
  // which are then packed row by row.
  nv12_.reset(av_frame_alloc());
  int status = scaler_ && nv12_ ? 0 : AVERROR(EINVAL);
  if (status >= 0) {
    nv12_->format = AV_PIX_FMT_NV12;
    nv12_->width = width;
    nv12_->height = height;
    status = av_frame_get_buffer(nv12_.get(), 0);
  }
  if (status >= 0) {
    status = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, height, nv12_->data,
                       nv12_->linesize);
  }
  if (status < 0) {
    TORV_LOG_ERROR(kTag, "a video frame of {} x {} {} cannot be converted to NV12: {}", frame.width,
                   frame.height, PixelFormatName(frame.format), MediaErrorText(status));
    return -1;
  }
  Pack(width, height, image);
  return 0;
}

void Nv12Converter::Pack(int32_t width, int32_t height, Nv12Image& image) const {
  const size_t luma = static_cast<size_t>(width) * height;
  image.width = width;
  image.height = height;
  image.bytes.resize(luma + luma / 2);
  // Luma rows, then one chroma row (width bytes of interleaved pairs) for every two.
  const int32_t rows[2] = {height, height / 2};
  uint8_t* out = image.bytes.data();
  for (int plane = 0; plane < 2; ++plane) {
    for (int32_t row = 0; row < rows[plane]; ++row) {
      std::memcpy(out, nv12_->data[plane] + static_cast<ptrdiff_t>(row) * nv12_->linesize[plane],
                  static_cast<size_t>(width));
      out += width;
    }
  }
}

}  // namespace torv::lm_model::omni
