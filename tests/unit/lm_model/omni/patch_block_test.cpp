// Frame preparation and the patch block: the block's layout against the encoder's documented
// order (docs/omni-kinds.md) on a pair of different frames, the copy of a frame whose memory is
// not continuous, and the frames both steps refuse without writing.
#include "lm_model/omni_model/patch_block.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// A seeded uniform fill, so each seed gives the same bytes on every run; the default type is
// 8-bit, three channels.
cv::Mat RandomFrame(int width, int height, uint64_t seed, int type = CV_8UC3) {
  cv::Mat frame(height, width, type);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The value the encoder must see for a byte of channel c.
float Normalised(uint8_t byte, int c) {
  // The block is compared exactly, not within a tolerance. This arithmetic (multiply by 1/255,
  // subtract the mean, divide by the std) is therefore the exact float result the block must hold.
  const float scaled = static_cast<float>(byte) * (1.0f / 255.0f);
  const float centred = scaled - kImageMean[c];
  return centred / kImageStd[c];
}

// 1024 rows are the 32 × 32 patches of 14 pixels over 448; 1176 columns are 3 channels × 2 time
// steps × 14 × 14 pixels.
TEST(PatchBlock, RowsAreMergeWindowsAndColumnsChannelTimePixel) {
  const cv::Mat frames[2] = {RandomFrame(kFrameWidth, kFrameHeight, 1),
                             RandomFrame(kFrameWidth, kFrameHeight, 2)};
  std::vector<float> patches;
  ASSERT_EQ(AppendPatchBlock(frames[0], frames[1], patches), 0);
  ASSERT_EQ(patches.size(), size_t{1024} * 1176);
  size_t differing = 0;
  std::string first;
  for (size_t r = 0; r < 1024; ++r) {
    // Row r is place r mod 4 (row-major) of merge window r / 4; windows run row-major over the
    // 16 x 16 windows of the 32 x 32 patch grid.
    const size_t window = r / 4;
    // Example: r = 37 is window 9, place 1, giving grid row 0 and grid column 19; r = 38 is place
    // 2, giving grid row 1 and grid column 18.
    const size_t grid_row = window / 16 * 2 + r % 4 / 2;
    const size_t grid_col = window % 16 * 2 + r % 2;
    for (size_t col = 0; col < 1176; ++col) {
      // A column is 392 × channel + 196 × time + 14 × pixel row + pixel column. Column 600 is
      // channel 1, time 1, pixel row 0, pixel column 12.
      const int c = static_cast<int>(col / 392);
      const int t = static_cast<int>(col / 196 % 2);
      const int y = static_cast<int>(grid_row * 14 + col / 14 % 14);
      const int x = static_cast<int>(grid_col * 14 + col % 14);
      const float expected = Normalised(frames[t].at<cv::Vec3b>(y, x)[c], c);
      // Counts every mismatch but records only the position of the first, to keep the failure
      // message short.
      if (patches[r * 1176 + col] != expected && differing++ == 0) {
        first = "row " + std::to_string(r) + " column " + std::to_string(col);
      }
    }
  }
  EXPECT_EQ(differing, 0u) << "first at " << first;
}

// Appending to a vector that already holds a block must equal the two blocks joined, so earlier
// content is neither cleared nor overwritten.
TEST(PatchBlock, AppendsAfterEarlierBlocks) {
  const cv::Mat frame = RandomFrame(kFrameWidth, kFrameHeight, 3);
  const cv::Mat other = RandomFrame(kFrameWidth, kFrameHeight, 4);
  std::vector<float> one;
  std::vector<float> two;
  ASSERT_EQ(AppendPatchBlock(frame, frame, one), 0);
  ASSERT_EQ(AppendPatchBlock(other, other, two), 0);
  std::vector<float> both = one;
  ASSERT_EQ(AppendPatchBlock(other, other, both), 0);
  one.insert(one.end(), two.begin(), two.end());
  EXPECT_TRUE(both == one);
}

// Passing one Mat as both frames must match passing it and a deep copy, so aliased inputs give the
// same block.
TEST(PatchBlock, OneFrameTwiceEqualsTwoEqualFrames) {
  const cv::Mat frame = RandomFrame(kFrameWidth, kFrameHeight, 5);
  std::vector<float> shared;
  std::vector<float> copied;
  ASSERT_EQ(AppendPatchBlock(frame, frame, shared), 0);
  ASSERT_EQ(AppendPatchBlock(frame, frame.clone(), copied), 0);
  EXPECT_TRUE(shared == copied);
}

struct UnpreparedCase {
  const char* name;
  cv::Mat frame;
  const char* message;
};

void PrintTo(const UnpreparedCase& c, std::ostream* out) { *out << c.name; }

// Each case breaks one requirement. Messages give width × height and then the type name, and an
// empty Mat reports itself as 0 x 0 CV_8UC1.
std::vector<UnpreparedCase> UnpreparedFrames() {
  return {
      {"Empty", cv::Mat(),
       "a frame of 0 x 0 CV_8UC1 is not a prepared 448 x 448 8-bit colour frame"},
      {"NotResized", RandomFrame(447, 448, 6),
       "a frame of 447 x 448 CV_8UC3 is not a prepared 448 x 448 8-bit colour frame"},
      {"OneChannel", RandomFrame(448, 448, 7, CV_8UC1),
       "a frame of 448 x 448 CV_8UC1 is not a prepared 448 x 448 8-bit colour frame"},
      {"FloatPixels", cv::Mat(448, 448, CV_32FC3, cv::Scalar::all(0.5)),
       "a frame of 448 x 448 CV_32FC3 is not a prepared 448 x 448 8-bit colour frame"},
  };
}

class PatchBlockRefuses : public ::testing::TestWithParam<UnpreparedCase> {};

// The bad frame is tried in each position. Either way the call returns -1, the five existing
// values stay as they were, and the message is logged under OmniModel.
TEST_P(PatchBlockRefuses, AnUnpreparedFrameLeavingThePatches) {
  const UnpreparedCase& c = GetParam();
  const cv::Mat good = RandomFrame(kFrameWidth, kFrameHeight, 8);
  for (const bool bad_first : {true, false}) {
    std::vector<float> patches(5, 2.0f);
    testing::LogCapture log;
    EXPECT_EQ(AppendPatchBlock(bad_first ? c.frame : good, bad_first ? good : c.frame, patches),
              -1);
    EXPECT_EQ(patches, std::vector<float>(5, 2.0f));
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << c.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, PatchBlockRefuses, ::testing::ValuesIn(UnpreparedFrames()),
                         [](const ::testing::TestParamInfo<UnpreparedCase>& info) {
                           return info.param.name;
                         });

// Upscaling 31 × 17 must match an INTER_CUBIC resize exactly and differ from a bilinear one, so a
// change of interpolation fails here.
TEST(PrepareFrame, ResizesToTheEncoderFrameBicubically) {
  const cv::Mat frame = RandomFrame(31, 17, 9);
  cv::Mat prepared;
  ASSERT_EQ(PrepareFrame(frame, ContinuityWarning::kLog, prepared), 0);
  ASSERT_EQ(prepared.type(), CV_8UC3);
  ASSERT_EQ(prepared.size(), cv::Size(448, 448));
  cv::Mat bilinear;
  cv::resize(frame, bilinear, cv::Size(448, 448), 0.0, 0.0, cv::INTER_LINEAR);
  cv::Mat bicubic;
  cv::resize(frame, bicubic, cv::Size(448, 448), 0.0, 0.0, cv::INTER_CUBIC);
  EXPECT_EQ(cv::norm(prepared, bicubic, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(prepared, bilinear, cv::NORM_INF), 0.0);
}

TEST(PrepareFrame, CopiesAFrameNotContinuousWarningOnlyWhenAsked) {
  const cv::Mat whole = RandomFrame(64, 40, 10);
  // A 50 × 30 region of a 64-wide image keeps the parent's row stride, so its rows are not
  // contiguous.
  const cv::Mat view = whole(cv::Rect(3, 5, 50, 30));
  ASSERT_FALSE(view.isContinuous());
  cv::Mat expected;
  cv::resize(view.clone(), expected, cv::Size(448, 448), 0.0, 0.0, cv::INTER_CUBIC);
  // Output must equal resizing a contiguous clone in both modes. The continuity warning appears
  // once with kLog and never with kQuiet, and a continuous frame never logs it.
  for (const ContinuityWarning warning : {ContinuityWarning::kLog, ContinuityWarning::kQuiet}) {
    testing::LogCapture log;
    cv::Mat prepared;
    ASSERT_EQ(PrepareFrame(view, warning, prepared), 0);
    EXPECT_EQ(cv::norm(prepared, expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(log.Count("image memory not continuous", "OmniModel"),
              warning == ContinuityWarning::kLog ? 1u : 0u);
  }
  testing::LogCapture log;
  cv::Mat prepared;
  ASSERT_EQ(PrepareFrame(whole, ContinuityWarning::kLog, prepared), 0);
  EXPECT_FALSE(log.Has("image memory not continuous"));
}

// Only 8-bit three-channel frames pass; each refusal returns -1 and leaves the output Mat empty.
// cv::Mat(4, 9) has 4 rows and 9 columns, so it is reported as 9 x 4.
TEST(PrepareFrame, RefusesFramesThatAreNotEightBitColour) {
  const std::vector<std::pair<cv::Mat, std::string>> frames = {
      {cv::Mat(), "a frame of 0 x 0 CV_8UC1 is not an 8-bit colour frame"},
      {RandomFrame(9, 4, 11, CV_8UC1), "a frame of 9 x 4 CV_8UC1 is not an 8-bit colour frame"},
      {RandomFrame(9, 4, 12, CV_8UC4), "a frame of 9 x 4 CV_8UC4 is not an 8-bit colour frame"},
      {cv::Mat(4, 9, CV_16UC3, cv::Scalar::all(7)),
       "a frame of 9 x 4 CV_16UC3 is not an 8-bit colour frame"},
  };
  for (const auto& [frame, message] : frames) {
    testing::LogCapture log;
    cv::Mat prepared;
    EXPECT_EQ(PrepareFrame(frame, ContinuityWarning::kLog, prepared), -1) << message;
    EXPECT_TRUE(prepared.empty());
    EXPECT_TRUE(log.Has(message, "OmniModel")) << message;
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
