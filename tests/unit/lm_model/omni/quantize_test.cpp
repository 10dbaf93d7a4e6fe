// The 16-bit quantisation of the omni text inputs: rounding to nearest even, saturation done in
// float (a float outside int32 converted first would land on the wrong end), NaN at the lowest
// value, and scales that are not finite and positive refused without writing.
#include "lm_model/omni_model/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct QuantizeCase {
  const char* name;
  float value;
  float scale;
  int16_t expected;
};

void PrintTo(const QuantizeCase& c, std::ostream* out) { *out << c.name; }

class Quantize : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(Quantize, RoundsToNearestEvenAndSaturates) {
  const QuantizeCase& c = GetParam();
  int16_t out = 77;
  ASSERT_EQ(QuantizeS16(c.value, c.scale, out), 0);
  EXPECT_EQ(out, c.expected);
  int16_t many[3] = {77, 77, 77};
  const float values[3] = {c.value, c.value, c.value};
  ASSERT_EQ(QuantizeS16(values, 3, c.scale, many), 0);
  for (const int16_t q : many) EXPECT_EQ(q, c.expected) << "the vector form differs";
}

INSTANTIATE_TEST_SUITE_P(
    Values, Quantize,
    ::testing::ValuesIn(std::vector<QuantizeCase>{
        {"TieRoundsDownToEven", 2.5f, 1.0f, 2},
        {"TieRoundsUpToEven", 3.5f, 1.0f, 4},
        {"NegativeTieRoundsToEven", -2.5f, 1.0f, -2},
        {"ScaleDivides", 1.0f, 0.5f, 2},
        {"MaskValueAtItsScale", -512.0f, 0.015625f, -32768},
        {"LargePositiveSaturates", 100000.0f, 1.0f, 32767},
        {"LargeNegativeSaturates", -100000.0f, 1.0f, -32768},
        {"RoundingPastTheTopSaturates", 32767.5f, 1.0f, 32767},
        {"RoundingPastTheBottomSaturates", -32768.5f, 1.0f, -32768},
        // Converted to int32 before clamping, 1e10 would wrap to the lowest value.
        {"BeyondInt32Saturates", 1e10f, 1.0f, 32767},
        {"TinyScaleSaturates", 1.0f, 1e-30f, 32767},
        {"PlusInfinity", kInf, 1.0f, 32767},
        {"MinusInfinity", -kInf, 1.0f, -32768},
        {"NotANumberIsTheLowest", kNaN, 1.0f, -32768},
    }),
    [](const auto& info) { return std::string(info.param.name); });

class QuantizeScale : public ::testing::TestWithParam<float> {};

TEST_P(QuantizeScale, ThatIsNotFiniteAndPositiveIsRefusedWithoutWriting) {
  testing::LogCapture log;
  int16_t out = 77;
  EXPECT_EQ(QuantizeS16(1.0f, GetParam(), out), -1);
  EXPECT_EQ(out, 77);
  int16_t many[2] = {77, 77};
  const float values[2] = {1.0f, 2.0f};
  EXPECT_EQ(QuantizeS16(values, 2, GetParam(), many), -1);
  EXPECT_EQ(many[0], 77);
  EXPECT_EQ(many[1], 77);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(
      log.Lines().back().message.rfind("an int16 input cannot be quantised with the scale ", 0),
      0u);
}

INSTANTIATE_TEST_SUITE_P(Scales, QuantizeScale,
                         ::testing::Values(0.0f, -0.0f, -1.0f, kInf, -kInf, kNaN));

}  // namespace
}  // namespace torv::lm_model::omni
