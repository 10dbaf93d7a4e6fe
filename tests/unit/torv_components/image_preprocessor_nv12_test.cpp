// The NV12 front end's refusals: paths, files that are not there or not files, sizes that do not
// match, odd sizes, and sizes whose arithmetic would wrap. (Frames it accepts are checked
// against the reference in image_preprocessor_reference_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "torv_components/image_preprocessor.h"

namespace torv::torv_components {
namespace {

using testing::LogCapture;

constexpr int32_t kError = 4;
constexpr int64_t kNoFile = -1;

struct Nv12Refusal {
  const char* name;
  int32_t height;
  int32_t width;
  int64_t file_bytes;  // kNoFile: the path names nothing
  const char* message;
};

TEST(ImagePreprocessorNv12, RefusesFramesWithTheirMessage) {
  const Nv12Refusal cases[] = {
      {"one_byte_short", 480, 640, 460799,
       "File size is not correct. file_size: 460799, height: 480, width: 640!"},
      {"one_byte_long", 480, 640, 460801,
       "File size is not correct. file_size: 460801, height: 480, width: 640!"},
      {"empty_file", 480, 640, 0,
       "File size is not correct. file_size: 0, height: 480, width: 640!"},
      // The size is checked before the evenness.
      {"odd_height_right_size", 481, 640, 461760,
       "Width or height is not even. width: 640, height: 481!"},
      {"odd_height_wrong_size", 481, 640, 460800,
       "File size is not correct. file_size: 460800, height: 481, width: 640!"},
      {"odd_width_right_size", 2, 3, 9, "Width or height is not even. width: 3, height: 2!"},
      {"missing_file", 4, 4, kNoFile, "Can not open file: '"},
      {"zero_size", 0, 0, 0, "NV12 size out of range. width: 0, height: 0!"},
      // (-2) * (-2) * 3 / 2 = 6 matched this file, and a matrix of -3 rows was asked for.
      {"negative_sizes", -2, -2, 6, "NV12 size out of range. width: -2, height: -2!"},
      {"negative_width", 2, -4, 0, "NV12 size out of range. width: -4, height: 2!"},
      // In 32 bits 65536 * 65536 * 3 / 2 wraps to 0, which matched an empty file.
      {"size_wrapping_32_bits", 65536, 65536, 0,
       "File size is not correct. file_size: 0, height: 65536, width: 65536!"},
      // Its height and a half would not fit the rows of a matrix.
      {"rows_beyond_int", 2147483646, 2, 0,
       "NV12 size out of range. width: 2, height: 2147483646!"},
  };
  testing::TempDir dir;
  const LlavaParams params;
  for (const Nv12Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".nv12";
    const std::string path = dir.Path(name);
    if (c.file_bytes != kNoFile)
      dir.Write(name, std::string(static_cast<size_t>(c.file_bytes), 'y'));
    LogCapture log;
    cv::Mat out;
    EXPECT_EQ(ImagePreprocessor::ProcessImage(c.height, c.width, path, params, out), 1);
    EXPECT_TRUE(out.empty());
    bool found = false;
    for (const auto& line : log.Lines()) {
      found |=
          line.module == "ImgPre" && line.level == kError && line.message.rfind(c.message, 0) == 0;
    }
    EXPECT_TRUE(found) << c.message << "\n" << log.Dump();
  }
}

TEST(ImagePreprocessorNv12, RefusesPathsThatNameNoFileWithoutBlocking) {
  testing::TempDir dir;
  const std::string fifo = dir.Path("frame.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"", "Input NV12 image path is empty!"},
      {dir.path().string(), "Can not open file: '"},
      {fifo, "Can not open file: '"},  // a FIFO without a writer would block a plain open
  };
  for (const Case& c : cases) {
    LogCapture log;
    cv::Mat out;
    EXPECT_EQ(ImagePreprocessor::ProcessImage(2, 2, c.path, LlavaParams(), out), 1) << c.path;
    EXPECT_TRUE(log.HasFragment(c.message)) << log.Dump();
  }
}

TEST(ImagePreprocessorNv12, TakesOnlyLlavaParams) {
  testing::TempDir dir;
  const auto path = dir.Write("frame.nv12", std::string(6, '\x80'));
  LogCapture log;
  cv::Mat out;
  EXPECT_EQ(ImagePreprocessor::ProcessImage(2, 2, path.string(), InterVitParams(), out), 1);
  EXPECT_TRUE(log.Has("Params type is not Llava!", "ImgPre", kError)) << log.Dump();
}

}  // namespace
}  // namespace torv::torv_components
