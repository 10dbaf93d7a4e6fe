// The audio front end's transform: bins of known signals, and lengths that cannot be planned.
#include "lm_model/omni_model/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

TEST(RealFft, ACosineLandsInItsBinWithHalfTheLengthTimesItsAmplitude) {
  constexpr int32_t kSize = 400;
  std::unique_ptr<RealFft> fft;
  ASSERT_EQ(RealFft::Create(kSize, fft), 0);
  ASSERT_EQ(fft->bins(), 201);
  RealFft::Scratch scratch = fft->NewScratch();
  ASSERT_TRUE(scratch.valid());
  const struct {
    int32_t bin;
    double amplitude;
    double offset;  // a constant added to every sample: bin 0 holds offset x size
  } cases[] = {{5, 1.0, 0.0}, {37, 0.25, 0.5}, {200, 2.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    for (int32_t j = 0; j < kSize; ++j) {
      scratch.input()[j] = c.offset + c.amplitude * std::cos(2.0 * M_PI * c.bin * j / kSize);
    }
    fft->Run(scratch);
    // The Nyquist bin holds the cosine whole; every other bin shares it with its mirror.
    const double peak = c.amplitude * kSize * (c.bin == kSize / 2 ? 1.0 : 0.5);
    for (int32_t f = 0; f < fft->bins(); ++f) {
      const double expected = (f == c.bin ? peak : 0.0) + (f == 0 ? c.offset * kSize : 0.0);
      EXPECT_NEAR(scratch.output()[2 * f], expected, 1e-9) << "real part of bin " << f;
      EXPECT_NEAR(scratch.output()[2 * f + 1], 0.0, 1e-9) << "imaginary part of bin " << f;
    }
  }
}

TEST(RealFft, LengthsBelowOneAreRefused) {
  for (const int32_t size : {0, -400}) {
    testing::LogCapture log;
    std::unique_ptr<RealFft> fft;
    EXPECT_EQ(RealFft::Create(size, fft), -1);
    EXPECT_EQ(fft, nullptr);
    EXPECT_TRUE(
        log.Has("cannot plan a transform of " + std::to_string(size) + " points", "OmniModel"))
        << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
