// Decoded video frames as NV12, the layout torv_omni_feed_video_online takes: width x height luma
// bytes, then width x height / 2 bytes of chroma, blue-difference and red-difference interleaved,
// one pair for every 2 x 2 pixels. NV12 halves the chroma both ways, so both sizes are even: a
// frame of an odd width or height loses its last column or row.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lm_model/omni_model/media_handles.h"

namespace torv::lm_model::omni {

// The largest frame converted: 8K UHD. A video's frames end as 448 x 448 blocks, and ten larger
// frames held at once would take gigabytes for a file that claims a huge size.
inline constexpr int64_t kMaxNv12Pixels = int64_t{7680} * 4320;

struct Nv12Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bytes;  // the luma plane, the chroma plane right behind it, no padding

  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* uv() const { return bytes.data() + static_cast<size_t>(width) * height; }
};

class Nv12Converter {
 public:
  // image = the frame (any pixel format FFmpeg's scaler reads) as NV12, bicubic as the frames of
  // the model's own video road, cropped to even sizes (a warning line the first time). 0, or -1
  // after one error line when the frame is under 2 x 2 pixels, above kMaxNv12Pixels, or cannot
  // be converted.
  int32_t Convert(const AVFrame& frame, Nv12Image& image);

 private:
  void Pack(int32_t width, int32_t height, Nv12Image& image) const;

  ScalerHandle scaler_;
  FrameHandle nv12_;
  bool crop_told_ = false;
};

}  // namespace torv::lm_model::omni
