// Media the application feeds in online mode: NV12 video frames gathered into pairs with the
// ten-frame limit and the refusal of malformed frames, and audio samples with the 30-second cap.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/online_video.h"
#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

// One NV12 frame, Y plane followed directly by its interleaved UV plane.
struct Nv12Frame {
  // Fills all width × height × 3 / 2 bytes with the luma value, then overwrites everything after
  // the Y plane with u, v pairs. For 64 × 48 that gives 3072 luma bytes followed by 768 pairs,
  // 4608 bytes in all.
  Nv12Frame(int32_t frame_width, int32_t frame_height, uint8_t luma, uint8_t u, uint8_t v)
      : width(frame_width),
        height(frame_height),
        bytes(static_cast<size_t>(frame_width) * frame_height * 3 / 2, luma) {
    // The i + 1 bound keeps each pair inside the buffer, so a buffer whose size truncated to an
    // odd count never has its last byte written as a lone u.
    for (size_t i = static_cast<size_t>(width) * height; i + 1 < bytes.size(); i += 2) {
      bytes[i] = u;
      bytes[i + 1] = v;
    }
  }
  const uint8_t* y() const { return bytes.data(); }
  // The UV plane starts right where the Y plane ends, so the two pointers are adjacent in one
  // allocation; the separate-planes test relies on copying them apart.
  const uint8_t* uv() const { return bytes.data() + static_cast<size_t>(width) * height; }

  int32_t width;
  int32_t height;
  std::vector<uint8_t> bytes;
};

// Studio-range red in BT.601 YUV.
Nv12Frame RedFrame() { return Nv12Frame(64, 48, 81, 90, 240); }

// Pixels of one channel at one time step inside a patch, the stride between channel and time
// sections of a patch row.
constexpr size_t kPlaneInPatch = static_cast<size_t>(kPatchSize) * kPatchSize;

// The byte value of the first pixel of channel c, time step t, undoing the normalisation.
float FirstPixel(const std::vector<float>& patches, int c, int t) {
  // The first patch row is laid out channel, then time step, then pixel, so this picks pixel 0 of
  // section (c, t). Multiplying by the std and adding the mean undoes the normalisation, giving
  // the 0-to-1 scaled value, so full red reads about 1.0.
  return patches[(static_cast<size_t>(c) * kFrameTimeSteps + t) * kPlaneInPatch] * kImageStd[c] +
         kImageMean[c];
}

// The first frame is only held, so no patches exist yet; the second completes one pair and exactly
// one block. Red's studio YUV (81, 90, 240) must come back within 0.03 of (1, 0, 0) at both time
// steps.
TEST(LoadVideoOnline, Nv12FramesBecomeRedGreenBluePairs) {
  const Nv12Frame red = RedFrame();
  FramePairs frames;
  ASSERT_EQ(LoadVideoOnline(red.y(), red.uv(), red.width, red.height, frames), 0);
  EXPECT_TRUE(frames.patches().empty());
  ASSERT_EQ(LoadVideoOnline(red.y(), red.uv(), red.width, red.height, frames), 0);
  ASSERT_EQ(frames.patches().size(), kPatchBlockFloats);
  for (int t = 0; t < kFrameTimeSteps; ++t) {
    EXPECT_NEAR(FirstPixel(frames.patches(), 0, t), 1.0f, 0.03f) << "red, time " << t;
    EXPECT_NEAR(FirstPixel(frames.patches(), 1, t), 0.0f, 0.03f) << "green, time " << t;
    EXPECT_NEAR(FirstPixel(frames.patches(), 2, t), 0.0f, 0.03f) << "blue, time " << t;
  }
}

// Feeding Y and UV from separate buffers must give the same block as adjacent planes. The final
// check confirms the two time steps hold different frames, so the pair is not one frame repeated.
TEST(LoadVideoOnline, SeparatePlanesGiveTheBlockOfAdjacentOnes) {
  const Nv12Frame first(64, 48, 120, 60, 200);
  const Nv12Frame second(64, 48, 30, 180, 100);
  FramePairs adjacent;
  ASSERT_EQ(LoadVideoOnline(first.y(), first.uv(), 64, 48, adjacent), 0);
  ASSERT_EQ(LoadVideoOnline(second.y(), second.uv(), 64, 48, adjacent), 0);
  // Copies of the second frame's planes, so the UV pointer is no longer Y plus width × height.
  const std::vector<uint8_t> y(second.y(), second.uv());
  const std::vector<uint8_t> uv(second.uv(), second.y() + second.bytes.size());
  FramePairs separate;
  ASSERT_EQ(LoadVideoOnline(first.y(), first.uv(), 64, 48, separate), 0);
  ASSERT_EQ(LoadVideoOnline(y.data(), uv.data(), 64, 48, separate), 0);
  EXPECT_EQ(separate.patches(), adjacent.patches());
  EXPECT_NE(FirstPixel(adjacent.patches(), 0, 0), FirstPixel(adjacent.patches(), 0, 1));
}

// Nine frames make four pairs plus one held frame. The tenth is accepted silently and completes a
// fifth block. The eleventh still returns 0 but is dropped with one limit line, leaving the count
// at 10.
TEST(LoadVideoOnline, NineFramesMakeFourBlocksAndTheEleventhIsDropped) {
  const Nv12Frame red = RedFrame();
  FramePairs frames;
  testing::LogCapture log;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(LoadVideoOnline(red.y(), red.uv(), red.width, red.height, frames), 0);
  }
  EXPECT_EQ(frames.count(), 9);
  EXPECT_EQ(frames.patches().size(), 4 * kPatchBlockFloats);
  const std::string limit =
      "video online mode only support 10 frames, this frame will be discarded";
  ASSERT_EQ(LoadVideoOnline(red.y(), red.uv(), red.width, red.height, frames), 0);
  EXPECT_EQ(log.Count(limit, "OmniModel"), 0u);
  EXPECT_EQ(LoadVideoOnline(red.y(), red.uv(), red.width, red.height, frames), 0);
  EXPECT_EQ(log.Count(limit, "OmniModel"), 1u);
  EXPECT_EQ(frames.count(), 10);
  EXPECT_EQ(frames.patches().size(), 5 * kPatchBlockFloats);
}

struct RefusedFrame {
  const char* name;
  bool null_y;
  bool null_uv;
  int32_t width;
  int32_t height;
};

void PrintTo(const RefusedFrame& c, std::ostream* out) { *out << c.name; }

class LoadVideoOnlineRefuses : public ::testing::TestWithParam<RefusedFrame> {};

// Each refused frame returns -1, leaves the pairs with no count and no patches, and logs exactly
// one error-level line, whatever else is logged at lower levels.
TEST_P(LoadVideoOnlineRefuses, TheFrameWithOneErrorLine) {
  const RefusedFrame& c = GetParam();
  // Planes large enough for every valid size below; refused sizes must never be read.
  const Nv12Frame plane(64, 48, 100, 128, 128);
  FramePairs frames;
  testing::LogCapture log;
  EXPECT_EQ(LoadVideoOnline(c.null_y ? nullptr : plane.y(), c.null_uv ? nullptr : plane.uv(),
                            c.width, c.height, frames),
            -1);
  EXPECT_EQ(frames.count(), 0);
  EXPECT_TRUE(frames.patches().empty());
  size_t errors = 0;
  for (const auto& line : log.Lines()) errors += line.level == morak::mlog::kLevelError ? 1 : 0;
  EXPECT_EQ(errors, 1u) << log.Dump();
}

// The cases are null planes, odd sizes that cannot be split into 2 × 2 chroma, sizes of zero or
// below, and sizes whose product exceeds int32_t (65536 × 65536 is 2^32).
INSTANTIATE_TEST_SUITE_P(
    Frames, LoadVideoOnlineRefuses,
    ::testing::Values(RefusedFrame{"NullY", true, false, 64, 48},
                      RefusedFrame{"NullUv", false, true, 64, 48},
                      RefusedFrame{"OddWidth", false, false, 63, 48},
                      RefusedFrame{"OddHeight", false, false, 64, 47},
                      RefusedFrame{"ZeroWidth", false, false, 0, 48},
                      RefusedFrame{"NegativeHeight", false, false, 64, -48},
                      RefusedFrame{"WidthTimesHeightOverflows", false, false, 65536, 65536},
                      RefusedFrame{"LargestSizes", false, false, INT_MAX - 1, INT_MAX - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first feed of 300000 samples is kept whole. Only 180000 of the second fit, so the cap is
// 480000. Once the buffer is at the cap, a further sample is dropped while the call still returns
// 0.
TEST(AppendOnlineSamples, AccumulatesUpToThirtySeconds) {
  const std::vector<float> fed(300000, 0.25f);
  std::vector<float> samples;
  testing::LogCapture log;
  ASSERT_EQ(AppendOnlineSamples(fed.data(), static_cast<int32_t>(fed.size()), samples), 0);
  EXPECT_EQ(samples.size(), 300000u);
  EXPECT_FALSE(log.HasFragment("dropped"));
  ASSERT_EQ(AppendOnlineSamples(fed.data(), static_cast<int32_t>(fed.size()), samples), 0);
  EXPECT_EQ(samples.size(), kAudioMaxSampleCount);
  EXPECT_TRUE(log.HasFragment("180000 of 300000 samples kept")) << log.Dump();
  ASSERT_EQ(AppendOnlineSamples(fed.data(), 1, samples), 0);
  EXPECT_EQ(samples.size(), kAudioMaxSampleCount);
}

struct RefusedSamples {
  const char* name;
  bool null_samples;
  int32_t count;
};

void PrintTo(const RefusedSamples& c, std::ostream* out) { *out << c.name; }

class AppendOnlineSamplesRefuses : public ::testing::TestWithParam<RefusedSamples> {};

// A refused feed returns -1 and leaves the sample already held untouched.
TEST_P(AppendOnlineSamplesRefuses, TheFeedAndKeepsTheSamples) {
  const float fed[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<float> samples = {0.5f};
  testing::LogCapture log;
  EXPECT_EQ(AppendOnlineSamples(GetParam().null_samples ? nullptr : fed, GetParam().count, samples),
            -1);
  EXPECT_EQ(samples, std::vector<float>{0.5f});
  EXPECT_TRUE(log.HasFragment("is refused")) << log.Dump();
}

// A negative count is refused even at INT32_MIN. A null pointer is refused only when its count is
// nonzero; see the zero-sample test.
INSTANTIATE_TEST_SUITE_P(Feeds, AppendOnlineSamplesRefuses,
                         ::testing::Values(RefusedSamples{"NegativeCount", false, -1},
                                           RefusedSamples{"MostNegativeCount", false, INT32_MIN},
                                           RefusedSamples{"NullSamples", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a count of zero a null pointer is accepted, and nothing is appended.
TEST(AppendOnlineSamples, ZeroSamplesAppendNothing) {
  std::vector<float> samples = {0.5f};
  EXPECT_EQ(AppendOnlineSamples(nullptr, 0, samples), 0);
  EXPECT_EQ(samples, std::vector<float>{0.5f});
}

}  // namespace
}  // namespace torv::lm_model::omni
