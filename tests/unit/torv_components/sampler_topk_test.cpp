// The top-k fast path against the plain algorithm: build a candidate for every logit, then
// DoTopkSample. Both must keep the same values in the same order, each id carrying its own
// logit; only candidates of equal value may trade places.
#include "torv_components/sampler_topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torv_components/lm_mem_manager.h"

namespace torv::torv_components {
namespace {

template <typename T>
CandidateList PlainTopk(const std::vector<T>& row, int32_t k) {
  CandidateList list;
  list.reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    list.push_back({static_cast<int32_t>(i), static_cast<float>(row[i])});
  }
  DoTopkSample(list, k);
  return list;
}

bool SameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename T>
void ExpectSameCandidates(const std::vector<T>& row, int32_t k, const std::string& what) {
  CandidateList fast;
  BuildTopkCandidates(row.data(), static_cast<int64_t>(row.size()), k, fast);
  const CandidateList plain = PlainTopk(row, k);
  ASSERT_EQ(fast.size(), plain.size()) << what;
  std::set<int32_t> ids;
  for (size_t i = 0; i < fast.size(); ++i) {
    ASSERT_TRUE(SameValue(fast[i].value, plain[i].value))
        << what << ": position " << i << " fast " << fast[i].value << " (id " << fast[i].id
        << ") plain " << plain[i].value << " (id " << plain[i].id << ")";
    ASSERT_GE(fast[i].id, 0) << what;
    ASSERT_LT(fast[i].id, static_cast<int32_t>(row.size())) << what;
    ASSERT_TRUE(SameValue(fast[i].value, static_cast<float>(row[fast[i].id])))
        << what << ": id " << fast[i].id << " does not carry its logit";
    ASSERT_TRUE(ids.insert(fast[i].id).second) << what << ": id " << fast[i].id << " twice";
  }
}

// Random logits of each type over its whole range, and over a narrow range that makes ties
// common; half and float rows also take raw bit patterns, so infinities, subnormals and NaNs
// come up.
template <typename T>
std::vector<T> RandomRow(std::mt19937_64& rng, size_t n, int flavour) {
  std::vector<T> row(n);
  for (auto& v : row) {
    const uint64_t r = rng();
    if constexpr (std::is_same_v<T, half> || std::is_same_v<T, float>) {
      if (flavour == 0) {
        v = T(static_cast<float>(std::normal_distribution<double>(-6.0, 4.0)(rng)));
      } else if (flavour == 1) {
        v = T(static_cast<float>(static_cast<int>(r % 7) - 3));
      } else if constexpr (std::is_same_v<T, half>) {
        v.x = static_cast<uint16_t>(r);
      } else {
        std::memcpy(&v, &r, sizeof(T));
      }
    } else {
      if (flavour == 1) {
        v = static_cast<T>(r % 5);
      } else {
        std::memcpy(&v, &r, sizeof(T));
      }
    }
  }
  return row;
}

template <typename T>
class TopkEquivalence : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<int8_t, uint8_t, half, int16_t, uint16_t, float, int32_t, int64_t>;
TYPED_TEST_SUITE(TopkEquivalence, ElementTypes);

TYPED_TEST(TopkEquivalence, RandomRowsMatchThePlainAlgorithm) {
  using T = TypeParam;
  std::mt19937_64 rng(20240611);
  for (size_t n : {1, 2, 9, 127, 128, 129, 1000, 4099, 20000, 151936}) {
    for (int flavour = 0; flavour < 3; ++flavour) {
      const std::vector<T> row = RandomRow<T>(rng, n, flavour);
      const int32_t size = static_cast<int32_t>(n);
      for (int32_t k : {1, 2, 10, 40, 200, size - 1, size, size + 3, 0}) {
        if (n > 5000 && (k == 0 || k >= size - 1)) continue;  // full sorts: covered by small rows
        ExpectSameCandidates(row, k,
                             "n " + std::to_string(n) + " flavour " + std::to_string(flavour) +
                                 " k " + std::to_string(k));
      }
    }
  }
}

// Rising rows make every block hold a new candidate; constant rows make every logit a tie;
// negative rows put the sign-magnitude folding of half and float keys to work.
TYPED_TEST(TopkEquivalence, OrderedConstantAndNegativeRowsMatchThePlainAlgorithm) {
  using T = TypeParam;
  const size_t n = 6000;
  std::vector<T> rising(n), falling(n), constant(n, T(3)), negative(n, T(0));
  for (size_t i = 0; i < n; ++i) {
    rising[i] = T(static_cast<float>(i % 100));
    falling[i] = T(static_cast<float>(100 - static_cast<int>(i % 100)));
    if constexpr (std::numeric_limits<T>::is_signed) {
      negative[i] = T(-1.0f - static_cast<float>((i * 37) % 101));
    }
  }
  for (int32_t k : {1, 10, 300}) {
    ExpectSameCandidates(rising, k, "rising k " + std::to_string(k));
    ExpectSameCandidates(falling, k, "falling k " + std::to_string(k));
    ExpectSameCandidates(constant, k, "constant k " + std::to_string(k));
    ExpectSameCandidates(negative, k, "negative k " + std::to_string(k));
  }
}

template <typename T>
class TopkNonFinite : public ::testing::Test {};

using FloatTypes = ::testing::Types<half, float>;
TYPED_TEST_SUITE(TopkNonFinite, FloatTypes);

struct NonFiniteRow {
  const char* name;
  std::vector<std::pair<int64_t, float>> values;  // on a row of filler
  float filler;
  std::vector<int32_t> best;  // the ids expected first, in order
};

// A NaN is never preferred to a number, wherever it sits; infinities order as numbers; the two
// zeros are a tie.
TYPED_TEST(TopkNonFinite, NaNsRankLastAndInfinitiesAsNumbers) {
  using T = TypeParam;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<NonFiniteRow> rows = {
      {"positive_nan_among_the_best",
       {{0, nan}, {3000, nan}, {3001, 7.0f}, {4500, 6.0f}},
       1.0f,
       {3001, 4500}},
      {"negative_nan_blocks",
       {{5, -nan}, {700, -nan}, {701, 3.0f}, {5999, 4.0f}},
       -2.0f,
       {5999, 701}},
      {"numbers_only_in_two_blocks", {{10, 1.0f}, {5000, 2.0f}}, -nan, {5000, 10}},
      {"infinities",
       {{300, 1.0f}, {450, inf}, {451, -0.0f}, {599, 0.0f}, {2, -nan}},
       -inf,
       {450, 300}},
  };
  for (const auto& r : rows) {
    std::vector<T> row(6000, T(r.filler));
    for (const auto& [index, value] : r.values) row[index] = T(value);
    CandidateList fast;
    BuildTopkCandidates(row.data(), static_cast<int64_t>(row.size()), 3, fast);
    ASSERT_EQ(fast.size(), 3u) << r.name;
    for (size_t i = 0; i < r.best.size(); ++i) EXPECT_EQ(fast[i].id, r.best[i]) << r.name;
    for (int32_t k : {1, 3, 10, 40}) {
      ExpectSameCandidates(row, k, std::string(r.name) + " k " + std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace torv::torv_components
