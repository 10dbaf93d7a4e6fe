// The mean negative log-likelihood of labels under rows of logits, in double precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torv::lm_model {

// A label that is not scored.
inline constexpr int32_t kIgnoredLabel = -100;

// Rows [first_row, first_row + count) of logits scored against labels [first_label, ...): the
// mean over the rows whose label is neither kIgnoredLabel nor outside the row (those are reported
// on standard error and skipped) of -log softmax(row)[label], with the log-sum-exp shifted by the
// row's largest value. 0 when no row counts (with a warning on standard output when there were
// rows). Every row must have the same length, and labels must reach first_label + count.
//
// grid, when positive, says that every logit is a whole multiple of it (quantised logits read
// with their scale): the exponentials then come from a table of every step of 16-bit values,
// equal to what std::exp gives for each logit, at a fraction of its cost over 150 000 columns.
double ComputeCrossEntropyLoss(const std::vector<std::vector<double>>& logits, size_t first_row,
                               const std::vector<int32_t>& labels, size_t first_label, size_t count,
                               double grid = 0.0);

// How many of labels [first, first + count) are scored.
size_t ScoredLabels(const std::vector<int32_t>& labels, size_t first, size_t count);

}  // namespace torv::lm_model
