// Decoded frames to the NV12 bytes torv-cli's online demo feeds: planar YUV is interleaved
// without change, colours from RGB land on their studio-range BT.601 values, odd sizes lose their
// last column and row, and frames that cannot be fed are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "lm_model/omni_model/nv12_image.h"
#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

using testing::LogCapture;

// A frame of the format and size whose planes the test fills; released with the test.
FrameHandle MakeFrame(AVPixelFormat format, int width, int height) {
  FrameHandle frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

uint8_t& At(const AVFrame& frame, int plane, int row, int column) {
  return frame.data[plane][static_cast<ptrdiff_t>(row) * frame.linesize[plane] + column];
}

// A 5 x 3 planar frame whose every byte says where it is: luma 10 x row + column, blue difference
// 100 + 10 x row + column, red difference 200 + 10 x row + column. Fed as 4 x 2: the last column
// and row are cut off, and no value is filtered.
TEST(Nv12Converter, PlanarYuvInterleavedAndCroppedToEvenSizes) {
  const FrameHandle frame = MakeFrame(AV_PIX_FMT_YUV420P, 5, 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) At(*frame, 0, r, c) = static_cast<uint8_t>(10 * r + c);
  }
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      At(*frame, 1, r, c) = static_cast<uint8_t>(100 + 10 * r + c);
      At(*frame, 2, r, c) = static_cast<uint8_t>(200 + 10 * r + c);
    }
  }
  Nv12Converter converter;
  Nv12Image image;
  LogCapture log;
  ASSERT_EQ(converter.Convert(*frame, image), 0) << log.Dump();
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 2);
  const std::vector<uint8_t> expected = {0, 1, 2, 3, 10, 11, 12, 13, 100, 200, 101, 201};
  EXPECT_EQ(image.bytes, expected);
  EXPECT_EQ(image.uv(), image.y() + 8);
  EXPECT_TRUE(log.HasFragment("are fed as 4 x 2")) << log.Dump();
}

struct ColourCase {
  const char* name;
  uint8_t red, green, blue;
  uint8_t y, u, v;  // studio-range BT.601
};

// A 4 x 4 block of each colour: every luma byte and every chroma pair is the colour's value.
TEST(Nv12Converter, ColourBlocksGiveTheirStudioRangeValues) {
  const ColourCase kCases[] = {
      {"red", 255, 0, 0, 81, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110}, {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},  {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (const ColourCase& c : kCases) {
    const FrameHandle frame = MakeFrame(AV_PIX_FMT_RGB24, 4, 4);
    for (int r = 0; r < 4; ++r) {
      for (int x = 0; x < 4; ++x) {
        At(*frame, 0, r, 3 * x) = c.red;
        At(*frame, 0, r, 3 * x + 1) = c.green;
        At(*frame, 0, r, 3 * x + 2) = c.blue;
      }
    }
    Nv12Converter converter;
    Nv12Image image;
    ASSERT_EQ(converter.Convert(*frame, image), 0) << c.name;
    ASSERT_EQ(image.bytes.size(), 24u) << c.name;
    // FFmpeg's fixed-point conversion may round the last bit either way.
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(image.bytes[i], c.y, 1) << c.name << " luma " << i;
    for (size_t i = 16; i < 24; i += 2) {
      EXPECT_NEAR(image.bytes[i], c.u, 1) << c.name << " blue difference " << i;
      EXPECT_NEAR(image.bytes[i + 1], c.v, 1) << c.name << " red difference " << i;
    }
  }
}

TEST(Nv12Converter, RefusesFramesThatCannotBeFed) {
  const struct {
    const char* name;
    int width;
    int height;
    const char* message;
  } kCases[] = {
      {"one column", 1, 64, "a video frame of 1 x 64 cannot be fed"},
      {"one row", 64, 1, "a video frame of 64 x 1 cannot be fed"},
      {"above 8K", 7682, 4322, "a video frame of 7682 x 4322 cannot be fed"},
  };
  for (const auto& c : kCases) {
    // Refused on its sizes alone: the planes are never read.
    FrameHandle frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = c.width;
    frame->height = c.height;
    Nv12Converter converter;
    Nv12Image image;
    LogCapture log;
    EXPECT_EQ(converter.Convert(*frame, image), -1) << c.name;
    EXPECT_TRUE(log.HasFragment(c.message)) << c.name << "\n" << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
