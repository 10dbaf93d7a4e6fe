// The loss of a perplexity window: against a plainly written log-softmax, with ignored and
// out-of-range labels, and the table of exponentials for quantised logits against std::exp.
#include "lm_model/perplexity/cross_entropy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace torv::lm_model {
namespace {

using Rows = std::vector<std::vector<double>>;

// -log softmax(row)[label], written out without a shift: fine for the small logits used here.
double PlainLoss(const std::vector<double>& row, int32_t label) {
  double sum = 0.0;
  for (const double x : row) sum += std::exp(x);
  return std::log(sum) - row[static_cast<size_t>(label)];
}

const Rows kLogits = {{0.0, 1.0, 2.0}, {3.0, -1.0, 0.5}, {0.2, 0.2, 0.2}, {1.0, 2.0, 3.0}};

TEST(CrossEntropy, IsTheMeanLossOfTheScoredRows) {
  const std::vector<int32_t> labels = {7, 2, kIgnoredLabel, 0, 1};
  // Rows 1..3 against labels 2..4: row 1's label is ignored, so two rows count.
  EXPECT_NEAR(ComputeCrossEntropyLoss(kLogits, 1, labels, 2, 3),
              (PlainLoss(kLogits[2], 0) + PlainLoss(kLogits[3], 1)) / 2.0, 1e-12);
  EXPECT_NEAR(ComputeCrossEntropyLoss(kLogits, 0, labels, 1, 1), PlainLoss(kLogits[0], 2), 1e-12);
  EXPECT_EQ(ScoredLabels(labels, 1, 3), 2u);
  EXPECT_EQ(ScoredLabels(labels, 0, 5), 4u);
}

TEST(CrossEntropy, LabelsOutsideTheRowAreSkippedAndReported) {
  const std::vector<int32_t> labels = {3, -5, 1};
  ::testing::internal::CaptureStderr();
  const double loss = ComputeCrossEntropyLoss(kLogits, 0, labels, 0, 3);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NEAR(loss, PlainLoss(kLogits[2], 1), 1e-12);
  EXPECT_NE(reported.find("Invalid label at index 0: 3"), std::string::npos) << reported;
  EXPECT_NE(reported.find("Invalid label at index 1: -5"), std::string::npos) << reported;
}

TEST(CrossEntropy, NoScoredRowGivesZeroWithAWarning) {
  const std::vector<int32_t> labels = {kIgnoredLabel, kIgnoredLabel};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ComputeCrossEntropyLoss(kLogits, 0, labels, 0, 2), 0.0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("No valid labels found"),
            std::string::npos);
  EXPECT_EQ(ComputeCrossEntropyLoss(kLogits, 0, labels, 0, 0), 0.0);
}

// Large logits: the log-sum-exp must be shifted, or exp overflows to inf.
TEST(CrossEntropy, LargeLogitsStayFinite) {
  const Rows logits = {{1000.0, 999.0, 998.0}};
  const double loss = ComputeCrossEntropyLoss(logits, 0, {0}, 0, 1);
  EXPECT_NEAR(loss, std::log(1.0 + std::exp(-1.0) + std::exp(-2.0)), 1e-12);
}

// Quantised logits (int16 values times a scale) over a vocabulary's width: the table of
// exponentials gives what std::exp gives, including distances beyond the table's 65 536 steps.
TEST(CrossEntropy, TheTableForQuantisedLogitsMatchesStdExp) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> stored(-32768, 32767);
  for (const double scale : {1.0 / 256, 0.0123, 0.5}) {
    Rows logits(4, std::vector<double>(4096));
    for (auto& row : logits) {
      for (double& x : row) x = stored(random) * scale;
    }
    logits[3][17] = 32767 * scale;   // the largest distance a table can hold,
    logits[3][18] = -32768 * scale;  // and one more
    const std::vector<int32_t> labels = {5, 4095, 0, 18};
    const double exact = ComputeCrossEntropyLoss(logits, 0, labels, 0, 4);
    const double tabled = ComputeCrossEntropyLoss(logits, 0, labels, 0, 4, scale);
    EXPECT_NEAR(tabled, exact, 1e-12 * std::abs(exact)) << "scale " << scale;
  }
}

}  // namespace
}  // namespace torv::lm_model
