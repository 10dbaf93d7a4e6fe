// ParallelRows hands every row to exactly one block, whatever the count and block size.
#include "utils/parallel_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace torv::utils {
namespace {

struct RowsCase {
  int64_t count;
  int64_t min_rows;
};

class ParallelRowsCases : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ParallelRowsCases, VisitEveryRowOnce) {
  const RowsCase& c = GetParam();
  // Sized to max(count, 0), so a negative count has no rows, and any block it produced would be
  // counted as bad.
  std::vector<std::atomic<int>> visits(static_cast<size_t>(std::max<int64_t>(c.count, 0)));
  std::atomic<int> bad_blocks{0};
  ParallelRows(c.count, c.min_rows, [&](int64_t first, int64_t last) {
    // A block must be non-empty and within [0, count); overlaps or gaps show up as a visit count
    // other than 1.
    if (first < 0 || last > c.count || first >= last) ++bad_blocks;
    for (int64_t r = first; r < last; ++r) ++visits[static_cast<size_t>(r)];
  });
  EXPECT_EQ(bad_blocks.load(), 0);
  for (size_t r = 0; r < visits.size(); ++r) EXPECT_EQ(visits[r].load(), 1) << "row " << r;
}

// Covers empty and negative counts, fewer rows than min_rows, a min_rows of 0, and counts that
// don't split evenly.
INSTANTIATE_TEST_SUITE_P(Counts, ParallelRowsCases,
                         ::testing::Values(RowsCase{0, 4}, RowsCase{-3, 4}, RowsCase{1, 4},
                                           RowsCase{3, 1}, RowsCase{7, 0}, RowsCase{513, 4},
                                           RowsCase{1000, 1}));

}  // namespace
}  // namespace torv::utils
