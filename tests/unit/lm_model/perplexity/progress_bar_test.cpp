// The perplexity progress bar: fifty cells and a percentage, whatever the position and total.
#include "lm_model/perplexity/progress_bar.h"

#include <gtest/gtest.h>

#include <string>

namespace torv::lm_model {
namespace {

// "[", fifty cells (filled ones "=", then one ">" unless all are filled), "] " and the percentage.
std::string Bar(int filled, int percent) {
  std::string cells;
  for (int i = 0; i < 50; ++i) cells += i < filled ? '=' : i == filled ? '>' : ' ';
  return "[" + cells + "] " + std::to_string(percent);
}

struct BarCase {
  const char* name;
  int current;
  int total;
  int filled;
  int percent;
};

void PrintTo(const BarCase& c, std::ostream* out) { *out << c.name; }

class ProgressBar : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBar, ShowsFiftyCellsAndThePercentage) {
  const BarCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  PrintProgressBar(c.current, c.total);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Bar(c.filled, c.percent) + " %\r");
}

// A stride far beyond the text puts the position past the total; a text of no tokens has a total
// of 0: neither may draw past the fifty cells or before the first.
INSTANTIATE_TEST_SUITE_P(
    Positions, ProgressBar,
    ::testing::Values(BarCase{"Start", 0, 10, 0, 0}, BarCase{"Middle", 5, 10, 25, 50},
                      BarCase{"End", 10, 10, 50, 100}, BarCase{"PastTheEnd", 30, 10, 50, 300},
                      BarCase{"NoTokens", 0, 0, 50, 100}, BarCase{"BeforeTheStart", -4, 10, 0, 0}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return info.param.name; });

TEST(ProgressBarWithValue, FollowsTheBarWithTheValue) {
  ::testing::internal::CaptureStdout();
  PrintProgressBar(1, 4, 2.5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Bar(12, 25) + " %  2.5\r");
}

}  // namespace
}  // namespace torv::lm_model
