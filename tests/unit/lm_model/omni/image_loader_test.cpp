// Image files to the vision encoder's block, against tests/reference/omni_image_reference.py (a
// NumPy + OpenCV implementation of the same steps) on pictures written here in the formats and
// shapes a conversation may name, and the files that must fail the image with its message.
//
// Tolerance: none. Both sides decode and resize with the same OpenCV library, and the rest is the
// same sequence of single-precision operations (byte x 1/255, minus the mean, divided by the
// deviation, each rounded once) followed by copies, so one differing bit is a fault.
#include "lm_model/omni_model/image_loader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lm_model/omni_model/frame_pairs.h"
#include "support/float_bits.h"
#include "support/image_reference.h"
#include "support/log_capture.h"
#include "support/npy.h"
#include "support/omni_image_reference.h"
#include "support/temp_dir.h"

namespace torv::lm_model::omni {
namespace {

using testing::PhotoLikePicture;

struct PictureCase {
  const char* file;
  int width;
  int height;
  int type;  // what is written; the loader reads every file as 8-bit colour
};

// A photo-like picture of the case's size in the case's channels and depth.
cv::Mat Picture(const PictureCase& c, uint32_t seed) {
  const cv::Mat colour = PhotoLikePicture(c.width, c.height, seed);
  cv::Mat picture;
  switch (c.type) {
    case CV_8UC1: cv::extractChannel(colour, picture, 1); return picture;
    case CV_8UC4: {
      // The alpha channel varies, so a decoder that blended it in would show.
      cv::Mat alpha;
      cv::extractChannel(colour, alpha, 0);
      cv::merge(std::vector<cv::Mat>{colour, alpha}, picture);
      return picture;
    }
    case CV_16UC3: colour.convertTo(picture, CV_16UC3, 257.0, 3.0); return picture;
    default: return colour;
  }
}

const PictureCase kPictures[] = {
    {"encoder_size_448x448.png", 448, 448, CV_8UC3},
    {"large_1920x1080.png", 1920, 1080, CV_8UC3},
    {"tiny_5x3.png", 5, 3, CV_8UC3},
    {"portrait_300x700.png", 300, 700, CV_8UC3},
    {"grey_200x150.png", 200, 150, CV_8UC1},
    {"with_alpha_320x240.png", 320, 240, CV_8UC4},
    {"sixteen_bit_120x90.png", 120, 90, CV_16UC3},
    {"photo_640x480.jpg", 640, 480, CV_8UC3},
};

TEST(LoadImageOffline, BlocksEqualTheNumPyReference) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const PictureCase& c : kPictures) {
    const std::string path = dir.Path(c.file);
    ASSERT_TRUE(cv::imwrite(path, Picture(c, static_cast<uint32_t>(jobs.size()))));
    jobs.emplace_back(path, path + ".block.npy");
  }
  const std::string failure = testing::RunOmniImageReference(jobs);
  ASSERT_EQ(failure, "");

  for (const auto& [image, block] : jobs) {
    SCOPED_TRACE(image);
    std::vector<float> patches = {1.0f, 2.0f};
    ASSERT_EQ(LoadImageOffline(image, patches), 0);
    ASSERT_EQ(patches.size(), kPatchBlockFloats);
    const testing::NpyArray reference = testing::ReadNpy(block);
    ASSERT_EQ(reference.shape, (std::vector<int64_t>{1024, 1176}));
    EXPECT_EQ(testing::CompareFloatBits(patches.data(), reference.values, 0, patches.size()), "");
  }
}

TEST(LoadImageOffline, SingleImageReferenceHelperGivesTheSameBlock) {
  testing::TempDir dir;
  const std::string image = dir.Path("picture.png");
  ASSERT_TRUE(cv::imwrite(image, PhotoLikePicture(64, 48, 3)));
  std::string failure;
  const std::string block = testing::OmniImageReferenceBlock(dir, image, failure);
  ASSERT_EQ(failure, "");
  const testing::NpyArray reference = testing::ReadNpy(block);
  ASSERT_EQ(reference.shape, (std::vector<int64_t>{1024, 1176}));
  std::vector<float> patches;
  ASSERT_EQ(LoadImageOffline(image, patches), 0);
  // The grid the position ids are given covers exactly the block's patch rows.
  EXPECT_EQ(static_cast<size_t>(kImageGrid.t) * kImageGrid.h * kImageGrid.w * 1176, patches.size());
  EXPECT_EQ(testing::CompareFloatBits(patches.data(), reference.values, 0, patches.size()), "");
}

// The encoder sees a picture the same whether it comes as an image file (decoded blue, green,
// red) or as both frames of a video pair (decoded red, green, blue); a pure red picture's first
// plane holds red's normalised value.
TEST(LoadImageOffline, PlanesAreRedGreenBlueLikeAVideoFrame) {
  testing::TempDir dir;
  const cv::Mat bgr = PhotoLikePicture(64, 48, 5);
  const std::string image = dir.Path("picture.png");
  ASSERT_TRUE(cv::imwrite(image, bgr));
  std::vector<float> patches;
  ASSERT_EQ(LoadImageOffline(image, patches), 0);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  FramePairs pair;
  ASSERT_EQ(pair.Add(rgb, 2), 0);
  EXPECT_TRUE(patches == pair.patches()) << "the image's block differs from the frame pair's";

  const std::string red = dir.Path("red.png");
  ASSERT_TRUE(cv::imwrite(red, cv::Mat(28, 28, CV_8UC3, cv::Scalar(0, 0, 255))));
  ASSERT_EQ(LoadImageOffline(red, patches), 0);
  // Patch row 0 holds channel 0's 2 x 14 x 14 values first, then channels 1 and 2.
  constexpr size_t kPlaneValues = 2 * kPatchSize * kPatchSize;
  EXPECT_FLOAT_EQ(patches[0], (1.0f - kImageMean[0]) / kImageStd[0]);
  EXPECT_FLOAT_EQ(patches[2 * kPlaneValues], (0.0f - kImageMean[2]) / kImageStd[2]);
}

struct UnreadableCase {
  const char* name;
  const char* file;
  enum { kMissing, kBytes, kDirectory, kFifo } kind;
  std::string bytes;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

std::string TruncatedPng() {
  std::vector<uint8_t> png;
  cv::imencode(".png", PhotoLikePicture(64, 64, 4), png);
  return std::string(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
}

std::vector<UnreadableCase> UnreadableFiles() {
  return {
      {"Missing", "missing.png", UnreadableCase::kMissing, ""},
      {"NotAnImage", "notes.png", UnreadableCase::kBytes, "a conversation note, not a picture\n"},
      {"Empty", "empty.png", UnreadableCase::kBytes, ""},
      {"Directory", "pictures.png", UnreadableCase::kDirectory, ""},
      {"TruncatedPng", "truncated.png", UnreadableCase::kBytes, TruncatedPng()},
      // Opening a pipe nobody writes to would wait for ever.
      {"PipeWithoutWriter", "pipe.png", UnreadableCase::kFifo, ""},
  };
}

class LoadImageOfflineFails : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(LoadImageOfflineFails, WithItsMessageAndNoPatches) {
  const UnreadableCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Path(c.file);
  if (c.kind == UnreadableCase::kBytes) dir.Write(c.file, c.bytes);
  if (c.kind == UnreadableCase::kDirectory) std::filesystem::create_directory(path);
  if (c.kind == UnreadableCase::kFifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  std::vector<float> patches(7, 1.0f);
  testing::LogCapture log;
  EXPECT_EQ(LoadImageOffline(path, patches), -1);
  EXPECT_TRUE(patches.empty());
  EXPECT_EQ(log.Count("Failed to load image: " + path, "OmniModel"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadImageOfflineFails, ::testing::ValuesIn(UnreadableFiles()),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace torv::lm_model::omni
