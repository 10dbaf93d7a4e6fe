/*
 * Computes the mean cross-entropy of a span of logit rows against their labels. Labels equal to
 * kIgnoredLabel or outside the vocabulary are skipped. Each kept row's loss is logsumexp(row)
 * minus the label's logit, and the losses are averaged. With a positive grid, logits are taken to
 * lie on multiples of grid, and exp of each distance below the row peak is read from a 65536-entry
 * table.
 */
#include "lm_model/perplexity/cross_entropy.h"

#include <Eigen/Core>

#include <cmath>
#include <iostream>
#include <memory>

#include "utils/parallel_rows.h"

namespace torv::lm_model {
namespace {

// A row is some 150 000 columns: a few rows already repay starting a thread.
constexpr int64_t kRowsPerBlock = 4;

// exp(-k x grid) for every distance k between two 16-bit values.
class ExpTable {
 public:
  explicit ExpTable(double grid) : values_(kSteps) {
    for (size_t k = 0; k < kSteps; ++k) values_[k] = std::exp(-static_cast<double>(k) * grid);
  }
  // exp(x - peak), x and peak whole multiples of grid with x <= peak.
  double Of(double x, double peak, double inverse_grid) const {
    // k is the rounded number of grid steps below the peak; e.g. grid 0.5, peak 3, x 1.5 gives k =
    // 3, i.e. exp(-1.5).
    const auto k = static_cast<size_t>((peak - x) * inverse_grid + 0.5);
    // Distances past the table's end fall back to exact exp.
    return k < kSteps ? values_[k] : std::exp(x - peak);
  }

 private:
  static constexpr size_t kSteps = 1 << 16;
  std::vector<double> values_;
};

// Subtracting the peak keeps every exponent at or below 0, so the sum cannot overflow; with no
// table, Eigen computes it exactly.
double LogSumExp(const std::vector<double>& row, const ExpTable* table, double grid) {
  const Eigen::Map<const Eigen::ArrayXd> values(row.data(), static_cast<int64_t>(row.size()));
  const double peak = values.maxCoeff();
  if (table == nullptr) return peak + std::log((values - peak).exp().sum());
  const double inverse_grid = 1.0 / grid;
  double sum = 0.0;
  for (const double x : row) sum += table->Of(x, peak, inverse_grid);
  return peak + std::log(sum);
}

}  // namespace

double ComputeCrossEntropyLoss(const std::vector<std::vector<double>>& logits, size_t first_row,
                               const std::vector<int32_t>& labels, size_t first_label, size_t count,
                               double grid) {
  if (count == 0) return 0.0;
  // Labels are checked only against this first row's width, so every row in the span is expected
  // to share it.
  const auto v = static_cast<int64_t>(logits[first_row].size());
  std::vector<size_t> scored;
  for (size_t j = 0; j < count; ++j) {
    const int32_t label = labels[first_label + j];
    if (label == kIgnoredLabel) continue;
    // Out-of-range labels are reported and skipped, and they do not count toward the mean.
    if (label < 0 || label >= v) {
      std::cerr << "Invalid label at index " << j << ": " << label << std::endl;
      continue;
    }
    scored.push_back(j);
  }
  if (scored.empty()) {
    std::cout << "Warning: No valid labels found (all ignored or invalid)." << std::endl;
    return 0.0;
  }
  const std::unique_ptr<ExpTable> table = grid > 0 ? std::make_unique<ExpTable>(grid) : nullptr;
  // Rows in parallel, summed in row order: the result does not depend on the number of cores.
  std::vector<double> losses(scored.size());
  utils::ParallelRows(
      static_cast<int64_t>(scored.size()), kRowsPerBlock, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
          const size_t j = scored[static_cast<size_t>(i)];
          const std::vector<double>& row = logits[first_row + j];
          const auto label = static_cast<size_t>(labels[first_label + j]);
          // E.g. row {0, 0} with label 0 gives ln 2 ≈ 0.693.
          losses[static_cast<size_t>(i)] = -(row[label] - LogSumExp(row, table.get(), grid));
        }
      });
  double sum = 0.0;
  for (const double loss : losses) sum += loss;
  // The mean is taken over the scored rows, not over count.
  return sum / static_cast<double>(losses.size());
}

// Counts every label other than kIgnoredLabel; unlike ComputeCrossEntropyLoss, it does not check
// the vocabulary range.
size_t ScoredLabels(const std::vector<int32_t>& labels, size_t first, size_t count) {
  size_t scored = 0;
  for (size_t j = 0; j < count; ++j) scored += labels[first + j] != kIgnoredLabel ? 1 : 0;
  return scored;
}

}  // namespace torv::lm_model
