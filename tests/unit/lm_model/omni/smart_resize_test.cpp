// The frame size for a requested size: edges floored to the factor, areas above and below the
// bounds rescaled, and the requests it refuses, leaving its outputs as they were.
#include "lm_model/omni_model/smart_resize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

struct SizeCase {
  const char* name;
  int32_t height;
  int32_t width;
  int32_t out_height;
  int32_t out_width;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class SmartResizeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SmartResizeSizes, GiveTheWorkedOutFrame) {
  const SizeCase& c = GetParam();
  int32_t h = -1;
  int32_t w = -1;
  ASSERT_EQ(SmartResize(c.height, c.width, kPatchFactor, kMinFramePixels, kMaxFramePixels, h, w),
            0);
  EXPECT_EQ(h, c.out_height);
  EXPECT_EQ(w, c.out_width);
}

// Worked out by hand from the rule, not by running it.
INSTANTIATE_TEST_SUITE_P(
    Requests, SmartResizeSizes,
    ::testing::ValuesIn(std::vector<SizeCase>{
        {"EncoderFrameStays", 448, 448, 448, 448},
        {"EdgesFloorToTheFactor", 500, 700, 476, 700},
        {"ShortEdgeKeepsOneFactor", 20, 300, 28, 280},
        // 1000 x 1000 floors to 980 x 980 = 960400 > 602112: beta = sqrt(1e6 / 602112) =
        // 1.28873, 1000 / beta = 775.96 -> 775, floored to 756.
        {"AreaAboveTheBoundShrinks", 1000, 1000, 756, 756},
        // 1920 x 1080 -> 1904 x 1064 > 602112: beta = 1.85577; 581 -> 560, 1034 -> 1008.
        {"WideAreaAboveTheBoundShrinks", 1080, 1920, 560, 1008},
        // 30 x 40 -> 28 x 28 = 784 < 3136: beta = sqrt(3136 / 1200) = 1.61658; 48 + 28 -> 56,
        // 64 + 28 -> 84.
        {"AreaBelowTheBoundGrows", 30, 40, 56, 84},
        // 5 x 3 -> 28 x 28: beta = sqrt(3136 / 15) = 14.4592; 72 + 28 -> 84, 43 + 28 -> 56.
        {"TinyAreaGrows", 5, 3, 84, 56},
        {"AspectOfExactly200IsAccepted", 1, 200, 28, 196},
    }),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  int32_t height;
  int32_t width;
  int32_t factor;
  int64_t min_pixels;
  int64_t max_pixels;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class SmartResizeRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SmartResizeRefuses, WithOneLineAndLeavesTheOutputs) {
  const RefusedCase& c = GetParam();
  int32_t h = 7;
  int32_t w = 9;
  testing::LogCapture log;
  EXPECT_EQ(SmartResize(c.height, c.width, c.factor, c.min_pixels, c.max_pixels, h, w), -1);
  EXPECT_EQ(h, 7);
  EXPECT_EQ(w, 9);
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SmartResizeRefuses,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"AspectAbove200", 1000, 4, 28, 3136, 602112,
         "absolute aspect ratio must be smaller than 200"},
        {"AspectAbove200Portrait", 3, 700, 28, 3136, 602112,
         "absolute aspect ratio must be smaller than 200"},
        {"ZeroHeight", 0, 448, 28, 3136, 602112,
         "cannot size a frame of 0 x 448 with factor 28 and 3136 to 602112 pixels"},
        {"NegativeWidth", 448, -1, 28, 3136, 602112,
         "cannot size a frame of 448 x -1 with factor 28 and 3136 to 602112 pixels"},
        {"ZeroFactor", 448, 448, 0, 3136, 602112,
         "cannot size a frame of 448 x 448 with factor 0 and 3136 to 602112 pixels"},
        {"BoundsCrossed", 448, 448, 28, 602112, 3136,
         "cannot size a frame of 448 x 448 with factor 28 and 602112 to 3136 pixels"},
        // Growing a 1 x 1 frame to such an area would overflow the edges.
        {"BoundBeyondInt32", 1, 1, 28, int64_t{1} << 40, int64_t{1} << 41,
         "cannot size a frame of 1 x 1 with factor 28 and 1099511627776 to 2199023255552 "
         "pixels"},
    }),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace torv::lm_model::omni
