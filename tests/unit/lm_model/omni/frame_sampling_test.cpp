// Which decoded frames of a video the vision encoder sees: the spread by frame number, targets that
// fall on one frame, and the timestamp sampling of streams without a usable count or rate.
#include "lm_model/omni_model/frame_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace torv::lm_model::omni {
namespace {

// An empty expected list is given for a count or rate that cannot be used: zero, NaN, or an int64
// maximum that no stream has.
struct SpreadCase {
  const char* name;
  int64_t total;
  double fps;
  std::vector<int64_t> frames;
};

void PrintTo(const SpreadCase& c, std::ostream* out) { *out << c.name; }

class SampledFrameNumbersTest : public ::testing::TestWithParam<SpreadCase> {};

// The frames are evenly spaced from 0 to total - 1 and rounded to the nearest. For example, 210
// frames with 10 targets are spaced 209 / 9 ≈ 23.22 apart, so the fourth target, 69.67, becomes
// 70. In these cases the target count is two per second, between 2 and 10: 1 s gives 2, 3 s gives
// 6, and 7 s or more gives 10. Spacing narrower than one frame repeats frames: 3 frames with 6
// targets become 0, 0, 1, 1, 2, 2.
TEST_P(SampledFrameNumbersTest, SpreadsTwoToTenFramesFromFirstToLast) {
  EXPECT_EQ(SampledFrameNumbers(GetParam().total, GetParam().fps), GetParam().frames);
}

// A quiet NaN rate must be refused like a zero rate.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Streams, SampledFrameNumbersTest,
    ::testing::Values(
        SpreadCase{"SevenSecondsAt30Fps", 210, 30.0, {0, 23, 46, 70, 93, 116, 139, 163, 186, 209}},
        SpreadCase{"OneSecondAt25Fps", 25, 25.0, {0, 24}},
        SpreadCase{"SixtySecondsAt5Fps", 300, 5.0, {0, 33, 66, 100, 133, 166, 199, 233, 266, 299}},
        SpreadCase{"ThreeSecondsAt1FpsRepeatsFrames", 3, 1.0, {0, 0, 1, 1, 2, 2}},
        SpreadCase{"OneFrameTwice", 1, 25.0, {0, 0}},
        SpreadCase{"UnknownCountByTimestamp", 0, 30.0, {}},
        SpreadCase{"ZeroRateByTimestamp", 210, 0.0, {}},
        SpreadCase{"NaNRateByTimestamp", 210, kNaN, {}},
        SpreadCase{"ImplausibleCountByTimestamp", std::numeric_limits<int64_t>::max(), 30.0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The total is the given frame count when it is non-zero; otherwise it is duration × time base ×
// rate.
struct CountCase {
  const char* name;
  int64_t frame_count;
  int64_t duration;
  AVRational time_base;
  AVRational rate;
  int64_t total;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class StreamFrameCountTest : public ::testing::TestWithParam<CountCase> {};

// DurationRoundsHalfUp is 1020 × 1/1000 × 25 = 25.5, which gives 26. A missing duration, rate or
// time base gives 0, and so does an int64-maximum duration of seconds at 1000 fps.
TEST_P(StreamFrameCountTest, TakesTheCountElseTheDurationTimesTheRate) {
  const CountCase& c = GetParam();
  EXPECT_EQ(StreamFrameCount(c.frame_count, c.duration, c.time_base, c.rate), c.total);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFrameCountTest,
    ::testing::Values(
        CountCase{"CountGiven", 210, 0, {1, 30}, {30, 1}, 210},
        CountCase{"FromDuration", 0, 7000, {1, 1000}, {30, 1}, 210},
        CountCase{"DurationRoundsHalfUp", 0, 1020, {1, 1000}, {25, 1}, 26},
        CountCase{"NoDuration", 0, AV_NOPTS_VALUE, {1, 1000}, {30, 1}, 0},
        CountCase{"NoRate", 0, 7000, {1, 1000}, {0, 0}, 0},
        CountCase{"NoTimeBase", 0, 7000, {0, 1}, {30, 1}, 0},
        CountCase{"HugeDuration", 0, std::numeric_limits<int64_t>::max(), {1, 1}, {1000, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The total and rate are as in SpreadCase; a total of 0 makes the sampler use timestamps.
struct TakeCase {
  const char* name;
  int64_t total;
  double fps;
  std::vector<int64_t> timestamps;  // one per decoded frame, in the time base below
  AVRational time_base;
  std::vector<int32_t> copies;  // copies taken of each decoded frame
  int32_t completion;           // copies of the last frame added at the end
};

void PrintTo(const TakeCase& c, std::ostream* out) { *out << c.name; }

class FrameSamplerTest : public ::testing::TestWithParam<TakeCase> {};

// Each decoded frame is offered in order with its index, timestamp and time base, and Take returns
// how many copies to keep. Completion is read only after the last frame.
TEST_P(FrameSamplerTest, TakesEveryPendingTargetAtEachFrame) {
  const TakeCase& c = GetParam();
  FrameSampler sampler(c.total, c.fps);
  std::vector<int32_t> copies;
  for (size_t j = 0; j < c.timestamps.size(); ++j) {
    copies.push_back(sampler.Take(static_cast<int64_t>(j), c.timestamps[j], c.time_base));
  }
  EXPECT_EQ(copies, c.copies);
  EXPECT_EQ(sampler.Completion(), c.completion);
}

// By timestamp, targets fall every 500 ms from the first frame's time, up to 10 of them. A jump
// from 100 to 2100 passes the targets at 600, 1100, 1600 and 2100, so the second frame takes 4.
// From 0 to 60000, 9 targets remain after the first. A missing timestamp counts as the previous
// one (0), so it reaches no target. An overstated count reaches only target 0 within 4 frames, and
// Completion adds one copy so that two frames are kept. Without a time base, each frame is taken
// once.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameSamplerTest,
    ::testing::Values(
        // Coinciding targets each take the frame: one target per frame would keep only frame 0.
        TakeCase{"OneFpsFramesTakenTwice", 3, 1.0, {0, 1, 2}, {1, 1}, {2, 2, 2}, 0},
        TakeCase{"OneFrameFileMakesAPair", 1, 25.0, {0}, {1, 25}, {2}, 0},
        TakeCase{
            "SpreadSkipsFramesBetweenTargets", 5, 5.0, {0, 1, 2, 3, 4}, {1, 5}, {1, 0, 0, 0, 1}, 0},
        // A count larger than what the file holds leaves targets untaken; none is invented past
        // the least two.
        TakeCase{"OverstatedCountStopsAtTheLastFrame",
                 210,
                 30.0,
                 {0, 1, 2, 3},
                 {1, 30},
                 {1, 0, 0, 0},
                 1},
        TakeCase{"TimestampsEveryHalfSecond",
                 0,
                 30.0,
                 {0, 400, 500, 999, 1000, 1200},
                 {1, 1000},
                 {1, 0, 1, 0, 1, 0},
                 0},
        TakeCase{"TimestampJumpTakesEveryPassedTarget", 0, 30.0, {100, 2100}, {1, 1000}, {1, 4}, 0},
        TakeCase{
            "TimestampsAfterTheFirstFrame", 0, 30.0, {5000, 5499, 5500}, {1, 1000}, {1, 0, 1}, 0},
        TakeCase{"MissingTimestampIsThePrevious",
                 0,
                 30.0,
                 {0, AV_NOPTS_VALUE, 600},
                 {1, 1000},
                 {1, 0, 1},
                 0},
        TakeCase{"OneTimedFrameIsRepeatedAtTheEnd", 0, 30.0, {0}, {1, 1000}, {1}, 1},
        TakeCase{"AtMostTenByTimestamp", 0, 30.0, {0, 60000}, {1, 1000}, {1, 9}, 0},
        TakeCase{"NoTimeBaseTakesFrameByFrame", 0, 30.0, {0, 1, 2}, {0, 0}, {1, 1, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::lm_model::omni
