#include "lm_model/perplexity/cross_entropy.h"

#include <Eigen/Core>

#include <cmath>
#include <iostream>
#include <memory>

namespace torv::lm_model {
namespace {

// exp(-k x grid) for every distance k between two 16-bit values.
class ExpTable {
 public:
  explicit ExpTable(double grid) : values_(kSteps) {
    for (size_t k = 0; k < kSteps; ++k) values_[k] = std::exp(-static_cast<double>(k) * grid);
  }
  // exp(x - peak), x and peak whole multiples of grid with x <= peak.
  double Of(double x, double peak, double grid) const {
    const double steps = (peak - x) / grid;
    return steps < kSteps ? values_[static_cast<size_t>(steps + 0.5)] : std::exp(x - peak);
  }

 private:
  static constexpr size_t kSteps = 1 << 16;
  std::vector<double> values_;
};

double LogSumExp(const std::vector<double>& row, const ExpTable* table, double grid) {
  const Eigen::Map<const Eigen::ArrayXd> values(row.data(), static_cast<int64_t>(row.size()));
  const double peak = values.maxCoeff();
  if (table == nullptr) return peak + std::log((values - peak).exp().sum());
  double sum = 0.0;
  for (const double x : row) sum += table->Of(x, peak, grid);
  return peak + std::log(sum);
}

}  // namespace

double ComputeCrossEntropyLoss(const std::vector<std::vector<double>>& logits, size_t first_row,
                               const std::vector<int32_t>& labels, size_t first_label, size_t count,
                               double grid) {
  if (count == 0) return 0.0;
  const auto v = static_cast<int64_t>(logits[first_row].size());
  const std::unique_ptr<ExpTable> table = grid > 0 ? std::make_unique<ExpTable>(grid) : nullptr;
  double sum = 0.0;
  size_t counted = 0;
  for (size_t j = 0; j < count; ++j) {
    const int32_t label = labels[first_label + j];
    if (label == kIgnoredLabel) continue;
    if (label < 0 || label >= v) {
      std::cerr << "Invalid label at index " << j << ": " << label << std::endl;
      continue;
    }
    const std::vector<double>& row = logits[first_row + j];
    sum += -(row[static_cast<size_t>(label)] - LogSumExp(row, table.get(), grid));
    ++counted;
  }
  if (counted == 0) {
    std::cout << "Warning: No valid labels found (all ignored or invalid)." << std::endl;
    return 0.0;
  }
  return sum / static_cast<double>(counted);
}

size_t ScoredLabels(const std::vector<int32_t>& labels, size_t first, size_t count) {
  size_t scored = 0;
  for (size_t j = 0; j < count; ++j) scored += labels[first + j] != kIgnoredLabel ? 1 : 0;
  return scored;
}

}  // namespace torv::lm_model
