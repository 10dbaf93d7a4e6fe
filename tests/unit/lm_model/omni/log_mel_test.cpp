// The omni audio front end: log-mel features of generated clips against
// tests/reference/audio_features_reference.py (NumPy's rfft and BLAS product of the same steps),
// the refusals of clips and banks it cannot use, and the window it uses.
//
// Tolerance: 2e-6 absolute on the features, whose values lie in about [-1.5, 1.5]. The two sides
// transform and sum in a different order (FFTW against pocketfft, multiply-adds over the non-zero
// weights against a BLAS product) and take the logarithm differently (a vectorised series good to
// about 1e-12 against glibc's log10), so values near a float's rounding boundary may round the
// other way: one float step of log10 (1e-6 below 16), shrunk to 2.4e-7 by the final scaling. A
// wrong window, padding, bin, weight or floor moves values by 1e-3 and more.
#include "lm_model/omni_model/log_mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/audio_features_reference.h"
#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

constexpr double kTolerance = 2e-6;

struct ClipCase {
  const char* name;
  int64_t samples;
  int32_t frames;
};

const ClipCase kClips[] = {
    {"half_a_second", 8000, 50},
    {"one_second", 16000, 100},
    {"two_hundred_and_one_frames", 200 * 160 + 1, 201},
    {"exactly_thirty_seconds", 480000, 3000},
    {"thirty_one_seconds_capped", 496000, 3000},
};

// The largest difference between the features and the reference, and where it is.
std::string CompareFeatures(const LogMel& mel, const testing::NpyArray& reference) {
  if (reference.shape != std::vector<int64_t>{kMelBins, kAudioMaxFrames}) {
    return "the reference features have another shape";
  }
  double worst = 0.0;
  size_t at = 0;
  for (size_t i = 0; i < mel.values.size(); ++i) {
    const double difference = std::fabs(mel.values[i] - reference.values[i]);
    if (!(difference <= worst)) {
      worst = difference;
      at = i;
    }
  }
  if (worst <= kTolerance) return "";
  return "bin " + std::to_string(at / kAudioMaxFrames) + " frame " +
         std::to_string(at % kAudioMaxFrames) + ": " + std::to_string(mel.values[at]) +
         " against " + std::to_string(reference.values[at]) + " (difference " +
         std::to_string(worst) + ")";
}

class LogMelFeatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::vector<float>> clips;
    for (const ClipCase& c : kClips) {
      clips.push_back(testing::SyntheticClip(c.samples, static_cast<uint32_t>(clips.size() + 1)));
    }
    dir_ = new testing::TempDir();
    reference_ = new testing::AudioReference(testing::RunAudioFeaturesReference(*dir_, clips));
    clips_ = new std::vector<std::vector<float>>(std::move(clips));
  }
  static void TearDownTestSuite() {
    delete clips_;
    delete reference_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(reference_->failure, "");
    ASSERT_EQ(LogMelFrontEnd::Create(reference_->mel_bank, front_end_), 0);
  }

  static testing::TempDir* dir_;
  static testing::AudioReference* reference_;
  static std::vector<std::vector<float>>* clips_;
  std::unique_ptr<LogMelFrontEnd> front_end_;
};

testing::TempDir* LogMelFeatures::dir_ = nullptr;
testing::AudioReference* LogMelFeatures::reference_ = nullptr;
std::vector<std::vector<float>>* LogMelFeatures::clips_ = nullptr;

TEST_F(LogMelFeatures, EqualTheNumPyReferenceOnClipsOfEveryLength) {
  for (size_t i = 0; i < std::size(kClips); ++i) {
    SCOPED_TRACE(kClips[i].name);
    const std::vector<float>& clip = (*clips_)[i];
    LogMel mel;
    ASSERT_EQ(front_end_->Compute(clip.data(), static_cast<int64_t>(clip.size()), mel), 0);
    EXPECT_EQ(mel.valid_frames, kClips[i].frames);
    EXPECT_EQ(reference_->frames[i], kClips[i].frames);
    ASSERT_EQ(mel.values.size(), static_cast<size_t>(kMelBins * kAudioMaxFrames));
    EXPECT_EQ(CompareFeatures(mel, reference_->features[i]), "");
  }
}

TEST_F(LogMelFeatures, SamplesAfterThirtySecondsAreNeverRead) {
  const std::vector<float>& long_clip = clips_->back();
  ASSERT_GT(long_clip.size(), static_cast<size_t>(kAudioMaxSamples));
  // The samples past 30 s are poisoned: a front end that read them would refuse the clip.
  std::vector<float> poisoned(long_clip.begin(), long_clip.begin() + kAudioMaxSamples);
  poisoned.resize(long_clip.size(), std::numeric_limits<float>::quiet_NaN());
  LogMel whole;
  LogMel first_thirty;
  ASSERT_EQ(front_end_->Compute(poisoned.data(), static_cast<int64_t>(poisoned.size()), whole), 0);
  ASSERT_EQ(front_end_->Compute(poisoned.data(), kAudioMaxSamples, first_thirty), 0);
  EXPECT_EQ(whole.valid_frames, kAudioMaxFrames);
  EXPECT_EQ(whole.values, first_thirty.values);
}

TEST_F(LogMelFeatures, RepeatedComputationsAgreeBitForBit) {
  const std::vector<float>& clip = (*clips_)[1];
  LogMel first;
  LogMel second;
  ASSERT_EQ(front_end_->Compute(clip.data(), static_cast<int64_t>(clip.size()), first), 0);
  ASSERT_EQ(front_end_->Compute(clip.data(), static_cast<int64_t>(clip.size()), second), 0);
  EXPECT_EQ(first.values, second.values);
}

struct RefusedClip {
  const char* name;
  std::vector<float> samples;
  int64_t count;
  bool null_buffer;
  const char* message;
};

TEST_F(LogMelFeatures, ClipsWithoutUsableSamplesAreRefusedWithAMessage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const RefusedClip cases[] = {
      {"no_samples", {}, 0, false, "an audio clip of 0 samples has no features"},
      {"negative_count", {0.1f}, -5, false, "an audio clip of -5 samples has no features"},
      {"null_buffer", {}, 16000, true, "an audio clip of 16000 samples has no sample buffer"},
      {"not_a_number",
       {0.1f, 0.2f, nan, 0.3f},
       4,
       false,
       "audio sample 2 of 4 is not a finite number"},
      {"infinite", {inf, 0.2f}, 2, false, "audio sample 0 of 2 is not a finite number"},
  };
  for (const RefusedClip& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    LogMel mel;
    mel.values = {7.0f};
    mel.valid_frames = 9;
    EXPECT_EQ(front_end_->Compute(c.null_buffer ? nullptr : c.samples.data(), c.count, mel), -1);
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << log.Dump();
    EXPECT_EQ(mel.values, std::vector<float>{7.0f});
    EXPECT_EQ(mel.valid_frames, 9);
  }
}

struct RefusedBank {
  const char* name;
  size_t rows;
  size_t cols;
  double poison;  // written to row 3, column 40 when not zero
  const char* message;
};

TEST(LogMelFrontEnd, BanksOfAnotherShapeOrWithoutNumbersAreRefused) {
  const RefusedBank cases[] = {
      {"too_few_rows", 127, 201, 0.0, "the mel filter bank has 127 rows, the features need 128"},
      {"too_few_weights", 128, 200, 0.0,
       "row 0 of the mel filter bank has 200 weights, the transform gives 201"},
      {"not_a_number", 128, 201, std::numeric_limits<double>::quiet_NaN(),
       "the mel filter bank's weight 40 of row 3 is not a finite number"},
      {"infinite", 128, 201, std::numeric_limits<double>::infinity(),
       "the mel filter bank's weight 40 of row 3 is not a finite number"},
  };
  for (const RefusedBank& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<double>> bank(c.rows, std::vector<double>(c.cols, 0.01));
    if (c.poison != 0.0) bank[3][40] = c.poison;
    testing::LogCapture log;
    std::unique_ptr<LogMelFrontEnd> front_end;
    EXPECT_EQ(LogMelFrontEnd::Create(bank, front_end), -1);
    EXPECT_EQ(front_end, nullptr);
    EXPECT_TRUE(log.Has(c.message, "OmniModel")) << log.Dump();
  }
}

TEST(LogMelFrontEnd, ADenseBankGivesTheSumOfEveryWeight) {
  // Every weight 1: each mel row is the frame's whole power, so all rows are equal, and a
  // front end that dropped weights it took for zero would make them differ.
  const std::vector<std::vector<double>> bank(kMelBins, std::vector<double>(kFrequencyBins, 1.0));
  std::unique_ptr<LogMelFrontEnd> front_end;
  ASSERT_EQ(LogMelFrontEnd::Create(bank, front_end), 0);
  const std::vector<float> clip = testing::SyntheticClip(16000, 9);
  LogMel mel;
  ASSERT_EQ(front_end->Compute(clip.data(), static_cast<int64_t>(clip.size()), mel), 0);
  for (int64_t m = 1; m < kMelBins; ++m) {
    ASSERT_TRUE(std::equal(mel.Row(0), mel.Row(0) + kAudioMaxFrames, mel.Row(m))) << m;
  }
  // Silence after the clip sits at the floor; the clip's frames above it.
  EXPECT_EQ(mel.Row(0)[kAudioMaxFrames - 1], mel.Row(0)[2000]);
  EXPECT_GT(mel.Row(0)[50], mel.Row(0)[2000]);
}

TEST(HanningWindow, StartsAtZeroPeaksAtTheMiddleAndIsPeriodic) {
  const std::vector<double> window = HanningWindow(kAudioWindow);
  ASSERT_EQ(window.size(), static_cast<size_t>(kAudioWindow));
  EXPECT_EQ(window[0], 0.0);
  EXPECT_EQ(window[200], 1.0);
  // Periodic, not symmetric: w[i] = w[400 - i], and the last value is not 0.
  for (int32_t i = 1; i < kAudioWindow; ++i)
    EXPECT_NEAR(window[i], window[kAudioWindow - i], 1e-15);
  EXPECT_NEAR(window[399], 0.5 - 0.5 * std::cos(2.0 * M_PI * 399.0 / 400.0), 1e-15);
  EXPECT_GT(window[399], 0.0);
  EXPECT_TRUE(HanningWindow(0).empty());
}

TEST(AudioValidFrames, CoversEverySampleAndStopsAtThirtySeconds) {
  const struct {
    int64_t samples;
    int32_t frames;
  } cases[] = {{0, 0},         {-3, 0},        {1, 1},        {160, 1},       {161, 2},
               {8000, 50},     {16000, 100},   {32160, 201},  {479840, 2999}, {479841, 3000},
               {480000, 3000}, {480001, 3000}, {496000, 3000}};
  for (const auto& c : cases) EXPECT_EQ(AudioValidFrames(c.samples), c.frames) << c.samples;
}

}  // namespace
}  // namespace torv::lm_model::omni
