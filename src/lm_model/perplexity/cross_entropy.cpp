#include "lm_model/perplexity/cross_entropy.h"

#include <Eigen/Core>

#include <cmath>
#include <iostream>

namespace torv::lm_model {

double ComputeCrossEntropyLoss(const std::vector<std::vector<double>>& logits, size_t first_row,
                               const std::vector<int32_t>& labels, size_t first_label,
                               size_t count) {
  if (count == 0) return 0.0;
  const auto v = static_cast<int64_t>(logits[first_row].size());
  double sum = 0.0;
  size_t counted = 0;
  for (size_t j = 0; j < count; ++j) {
    const int32_t label = labels[first_label + j];
    if (label == kIgnoredLabel) continue;
    if (label < 0 || label >= v) {
      std::cerr << "Invalid label at index " << j << ": " << label << std::endl;
      continue;
    }
    // Vectorised: a row of a real vocabulary holds some 150 000 values.
    const Eigen::Map<const Eigen::ArrayXd> row(logits[first_row + j].data(), v);
    const double peak = row.maxCoeff();
    const double log_sum = peak + std::log((row - peak).exp().sum());
    sum += -(row[label] - log_sum);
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
