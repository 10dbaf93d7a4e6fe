// The sampler's steps on small hand-made lists, the seeded draw, the penalty state, and the whole
// chain through DoLmSample for every element type.
#include "torv_components/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/public_sampling.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::torv_components {
namespace {

using testing::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The draw's seed is the ticks reduced modulo this value. kHalfDrawTicks adds five moduli to show
// that multiples are discarded.
constexpr uint64_t kModulus = 2147483647u;
// Clock ticks whose seed makes the generator's first output 2^30 + 1: a draw of 0.5 * 0.999999.
constexpr uint64_t kHalfDrawTicks = 2111515500u + 5 * kModulus;
// Ticks whose first output is 2^31 - 2, the largest: a draw just below 0.999999.
constexpr uint64_t kTopDrawTicks = 739806647u;

CandidateList FromValues(const std::vector<float>& values) {
  CandidateList list;
  // Each candidate's id is its position in values. Tests read positions back as ids.
  for (size_t i = 0; i < values.size(); ++i) list.push_back({static_cast<int32_t>(i), values[i]});
  return list;
}

// Logits whose softmax gives the probabilities (listed highest first).
CandidateList FromProbabilities(const std::vector<float>& probabilities) {
  // The logarithm of each probability becomes a logit. For probabilities that sum to 1, softmax
  // gives them back exactly; for example, log 0.5, log 0.3 and log 0.2 return 0.5, 0.3 and 0.2.
  std::vector<float> logits;
  for (float p : probabilities) logits.push_back(std::log(p));
  return FromValues(logits);
}

std::vector<int32_t> Ids(const CandidateList& list) {
  std::vector<int32_t> ids;
  for (const Candidate& c : list) ids.push_back(c.id);
  return ids;
}

std::vector<float> Values(const CandidateList& list) {
  std::vector<float> values;
  for (const Candidate& c : list) values.push_back(c.value);
  return values;
}

// ---- top-k and softmax -----------------------------------------------------------------------

struct TopkCase {
  const char* name;
  std::vector<float> values;
  int32_t k;
  std::vector<int32_t> ids;
};

TEST(DoTopkSample, KeepsTheBestSortedAndSortsEverythingOtherwise) {
  const std::vector<float> row = {0.1f, 0.9f, 0.5f, 0.3f};
  // A k of zero or less, or larger than the list, sorts the whole list in descending order. NaN
  // ranks below every number, and -inf ranks below 1.
  const std::vector<TopkCase> cases = {
      {"one", row, 1, {1}},
      {"two", row, 2, {1, 2}},
      {"all", row, 4, {1, 2, 3, 0}},
      {"more_than_the_list", row, 10, {1, 2, 3, 0}},
      {"zero_sorts_everything", row, 0, {1, 2, 3, 0}},
      {"negative_sorts_everything", row, -3, {1, 2, 3, 0}},
      {"empty", {}, 3, {}},
      {"nan_ranks_last", {kNaN, 0.2f, 0.7f}, 2, {2, 1}},
      {"nan_ranks_last_in_full_sort", {kNaN, -0.2f, kNaN, 0.7f}, 0, {3, 1, 0, 2}},
      {"infinities", {-INFINITY, 1.0f, INFINITY}, 2, {2, 1}},
  };
  for (const auto& c : cases) {
    CandidateList list = FromValues(c.values);
    DoTopkSample(list, c.k);
    std::vector<int32_t> ids = Ids(list);
    // Two equal NaNs may come out in either order, so only the first two ids are fixed. The last
    // two are compared as a set.
    if (std::string(c.name) == "nan_ranks_last_in_full_sort") {
      // The two NaNs are equal to each other and may come in either order.
      ASSERT_EQ(ids.size(), 4u);
      EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 2), (std::vector<int32_t>{3, 1}));
      EXPECT_EQ(std::set<int32_t>(ids.begin() + 2, ids.end()), (std::set<int32_t>{0, 2}));
      continue;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(DoSoftmax, NormalisesAgainstTheFirstValue) {
  // DoSoftmax subtracts the first value, so the list must already be sorted highest first. Here
  // e^(2−2) = 1, e^(1−2) and e^(−1−2) are the unnormalised terms.
  CandidateList list = FromValues({2.0f, 1.0f, -1.0f});
  DoSoftmax(list);
  const double sum = 1.0 + std::exp(-1.0) + std::exp(-3.0);
  EXPECT_NEAR(list[0].value, 1.0 / sum, 1e-6);
  EXPECT_NEAR(list[1].value, std::exp(-1.0) / sum, 1e-6);
  EXPECT_NEAR(list[2].value, std::exp(-3.0) / sum, 1e-6);

  // A one-element list is left as it is. The value stays 7.5 rather than becoming 1.
  CandidateList single = FromValues({7.5f});
  DoSoftmax(single);
  EXPECT_EQ(single[0].value, 7.5f);
}

TEST(DoTemperatureSample, DividesEveryValue) {
  CandidateList list = FromValues({2.0f, -4.0f});
  DoTemperatureSample(list, 2.0f);
  EXPECT_EQ(Values(list), (std::vector<float>{1.0f, -2.0f}));
  // Dividing the values 1 and −2 by zero gives +inf and −inf. Nothing guards against a zero
  // temperature.
  DoTemperatureSample(list, 0.0f);
  EXPECT_EQ(list[0].value, INFINITY);
  EXPECT_EQ(list[1].value, -INFINITY);
}

// ---- truncating steps ------------------------------------------------------------------------

enum class Step { kTopP, kMinP, kTypical, kTailFree };

void RunStep(Step step, CandidateList& list, float p, int32_t min_keep) {
  switch (step) {
    // Each step takes its probability bound and a min_keep floor.
    case Step::kTopP: DoTopPSample(list, p, min_keep); break;
    case Step::kMinP: DoMinPSample(list, p, min_keep); break;
    case Step::kTypical: DoTypicalSample(list, p, min_keep); break;
    case Step::kTailFree: DoTailFreeSample(list, p, min_keep); break;
  }
}

struct TruncationCase {
  const char* name;
  Step step;
  std::vector<float> probabilities;
  float p;
  int32_t min_keep;
  std::vector<int32_t> ids;
};

// Worked numbers: top-p cumulative sums are 0.5, 0.8 and 1.0. Min-p's bound is p times the best,
// so 0.9 gives 0.45 and min_keep 2 does not hold. The tail-free cumulative second differences are
// 0, 0.25 and 1.0, which fixes where the cuts fall.
TEST(TruncatingSteps, CutWhereTheirRulesSay) {
  const std::vector<float> three = {0.5f, 0.3f, 0.2f};
  const std::vector<float> five = {0.4f, 0.3f, 0.2f, 0.06f, 0.04f};
  const std::vector<TruncationCase> cases = {
      {"top_p_reaches_mass_at_two", Step::kTopP, three, 0.7f, 1, {0, 1}},
      {"top_p_first_alone", Step::kTopP, three, 0.45f, 1, {0}},
      {"top_p_not_below_min_keep", Step::kTopP, three, 0.45f, 2, {0, 1}},
      {"top_p_whole_mass", Step::kTopP, three, 0.99f, 1, {0, 1, 2}},
      {"min_p_cuts_below_min_keep", Step::kMinP, three, 0.9f, 2, {0}},
      {"min_p_half_of_best", Step::kMinP, three, 0.5f, 2, {0, 1}},
      {"min_p_keeps_all_above", Step::kMinP, three, 0.3f, 1, {0, 1, 2}},
      // Entropy 1.0297: the 0.3 candidate is the most typical, then 0.5, then 0.2.
      {"typical_most_typical_alone", Step::kTypical, three, 0.2f, 1, {1}},
      {"typical_resorted_by_value", Step::kTypical, three, 0.5f, 1, {0, 1}},
      {"typical_min_keep", Step::kTypical, three, 0.2f, 2, {0, 1}},
      // A probability that underflows to 0 must not turn the entropy into NaN.
      {"typical_ignores_zero_probability",
       Step::kTypical,
       {0.5f, 0.3f, 0.2f, 1e-38f},
       0.2f,
       1,
       {1}},
      // Normalised second differences 0, 0.25, 0.75.
      {"tail_free_cuts_at_mass", Step::kTailFree, five, 0.3f, 0, {0, 1}},
      {"tail_free_earlier_mass", Step::kTailFree, five, 0.2f, 0, {0}},
      {"tail_free_min_keep", Step::kTailFree, five, 0.2f, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    // The inputs are logits, so each step must apply softmax itself. The loop below checks that
    // kept values equal their probabilities.
    CandidateList list = FromProbabilities(c.probabilities);
    RunStep(c.step, list, c.p, c.min_keep);
    EXPECT_EQ(Ids(list), c.ids) << c.name;
    for (const Candidate& kept : list) {
      EXPECT_NEAR(kept.value, c.probabilities[kept.id], 1e-6) << c.name << " id " << kept.id;
    }
  }
}

TEST(TruncatingSteps, LeaveTheListUntouchedWhenSkipped) {
  struct Skip {
    const char* name;
    Step step;
    float p;
    int32_t min_keep;
  };
  const std::vector<Skip> skips = {
      {"top_p_one", Step::kTopP, 1.0f, 1},
      {"top_p_min_keep", Step::kTopP, 0.1f, 10},
      {"min_p_zero", Step::kMinP, 0.0f, 1},
      {"min_p_min_keep", Step::kMinP, 0.99f, 10},
      {"typical_one", Step::kTypical, 1.0f, 1},
      {"typical_min_keep", Step::kTypical, 0.01f, 10},
      {"tail_free_engine_z", Step::kTailFree, 1.1f, 1},
      {"tail_free_min_keep", Step::kTailFree, 0.01f, 10},
  };
  // Ten logits, so every min_keep of 10 equals the whole list. A skipped step leaves the logits
  // unsoftmaxed.
  const std::vector<float> logits = {3.0f, 2.5f,  2.0f,  1.0f,  0.5f,
                                     0.0f, -1.0f, -2.0f, -3.0f, -9.0f};
  for (const auto& s : skips) {
    CandidateList list = FromValues(logits);
    RunStep(s.step, list, s.p, s.min_keep);
    EXPECT_EQ(Values(list), logits) << s.name;
  }
  // Two candidates are too few for a second difference, so tail-free leaves them alone even with p
  // 0.01.
  CandidateList two = FromValues({1.0f, 0.0f});
  DoTailFreeSample(two, 0.01f, 0);
  EXPECT_EQ(Values(two), (std::vector<float>{1.0f, 0.0f}));
}

// ---- the draw --------------------------------------------------------------------------------

struct DrawCase {
  const char* name;
  uint64_t ticks;
  std::vector<float> values;
  // This is a position, shifted by 100 along with the ids before comparison.
  int32_t id;  // position in values
};

TEST(GetRandomTokenID, WalksTheListWithTheSeededDraw) {
  const std::vector<DrawCase> cases = {
      {"half_draw_passes_first", kHalfDrawTicks, {0.4999990f, 0.5f}, 1},
      {"half_draw_stops_at_first", kHalfDrawTicks, {0.4999996f, 0.5f}, 0},
      {"top_draw_reaches_second", kTopDrawTicks, {0.6f, 0.39999998f}, 1},
      {"top_draw_beyond_the_sum", kTopDrawTicks, {0.6f, 0.3999988f}, 0},
      // Ticks 0 and multiples of the modulus seed with 1, whose draw is 16806 * 2^-31 * 0.999999.
      {"zero_seed_is_one", 0, {7e-6f, 1.0f}, 1},
      {"modulus_seed_is_one", kModulus, {8e-6f, 1.0f}, 0},
      {"seed_two_draws_twice_as_far", 2, {8e-6f, 1.0f}, 1},
      {"all_zero_returns_first", kHalfDrawTicks, {0.0f, 0.0f, 0.0f}, 0},
      {"non_finite_returns_first", kHalfDrawTicks, {kNaN, kNaN}, 0},
  };
  for (const auto& c : cases) {
    CandidateList list = FromValues(c.values);
    // Shifting the ids makes a returned position distinguishable from a returned id.
    for (Candidate& candidate : list) candidate.id += 100;
    EXPECT_EQ(GetRandomTokenID(list, c.ticks), c.id + 100) << c.name;
  }
  // An empty list gives −1, from both the seeded overload and the clock-seeded one.
  EXPECT_EQ(GetRandomTokenID(CandidateList{}, kHalfDrawTicks), -1);
  EXPECT_EQ(GetRandomTokenID(CandidateList{}), -1);
}

TEST(GetRandomTokenID, ClockSeededDrawsReachEveryCandidate) {
  const CandidateList list = FromValues({0.5f, 0.5f});
  std::set<int32_t> seen;
  // With two equal candidates, 2000 clock-seeded draws all landing on one of them would be very
  // unlikely.
  for (int i = 0; i < 2000 && seen.size() < 2; ++i) seen.insert(GetRandomTokenID(list));
  EXPECT_EQ(seen, (std::set<int32_t>{0, 1}));
}

// ---- penalties -------------------------------------------------------------------------------

std::shared_ptr<llama_sampler_penalties> Penalties(int32_t last_n, float repeat, float frequency,
                                                   float presence) {
  return std::make_shared<llama_sampler_penalties>(last_n, repeat, frequency, presence);
}

TEST(DoPenalties, PenalisesSeenTokensAndResorts) {
  // Window 4, repeat 2, frequency 0.1, presence 0.2. Id 42 has a count but no candidate, so it has
  // no effect.
  auto state = Penalties(4, 2.0f, 0.1f, 0.2f);
  state->token_counts = {{1, 2}, {3, 1}, {42, 4}};
  CandidateList list = FromValues({0.4f, 0.3f, 0.2f, -0.1f});
  DoPenalties(list, *state);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{0, 2, 1, 3}));
  // A positive logit is divided by the repeat penalty: 0.3 / 2 = 0.15, then minus 2 × 0.1 + 0.2
  // gives −0.25. Resorting puts id 1 third.
  EXPECT_FLOAT_EQ(list[2].value, 0.3f / 2 - (2 * 0.1f + 0.2f));
  // A negative logit is multiplied instead: −0.1 × 2 = −0.2, then minus 0.3 gives −0.5.
  EXPECT_FLOAT_EQ(list[3].value, -0.1f * 2 - (0.1f + 0.2f));
}

TEST(DoPenalties, SkipsWhenNeutralOrWindowless) {
  // Repeat 1 with no frequency or presence penalty changes nothing. Window 0 disables every
  // penalty whatever its strength.
  auto neutral = Penalties(4, 1.0f, 0.0f, 0.0f);
  auto windowless = Penalties(0, 3.0f, 1.0f, 1.0f);
  for (auto* state : {neutral.get(), windowless.get()}) {
    state->token_counts = {{0, 1}};
    CandidateList list = FromValues({0.1f, 0.6f});
    DoPenalties(list, *state);
    EXPECT_EQ(Values(list), (std::vector<float>{0.1f, 0.6f}));
  }
}

TEST(DoPenalties, ReportsABrokenCountAndLeavesItsValue) {
  // A count of 0, or 5 above the window of 4, is reported and that candidate keeps its value.
  for (int32_t broken : {0, 5}) {
    LogCapture log;
    auto state = Penalties(4, 2.0f, 0.0f, 0.0f);
    state->token_counts = {{0, broken}};
    CandidateList list = FromValues({0.8f, 0.2f});
    DoPenalties(list, *state);
    EXPECT_EQ(Values(list), (std::vector<float>{0.8f, 0.2f}));
    EXPECT_TRUE(log.Has("count > 0 && count <= ctx->penalty_last_n")) << log.Dump();
  }
}

// With a window of 3, after 7, 8, 7, 9 the window holds 8, 7, 9. After two more 9s it holds only
// 9s, and the counts of ids that left are removed.
TEST(DoPenaltiesAccept, CountsTokensInTheWindowAndForgetsOldOnes) {
  auto state = Penalties(3, 1.1f, 0.0f, 0.0f);
  DoPenaltiesAccept(*state, 7);
  EXPECT_EQ(state->token_counts, (std::unordered_map<int32_t, int32_t>{{7, 1}}));
  DoPenaltiesAccept(*state, 8);
  DoPenaltiesAccept(*state, 7);
  EXPECT_EQ(state->token_counts, (std::unordered_map<int32_t, int32_t>{{7, 2}, {8, 1}}));
  DoPenaltiesAccept(*state, 9);  // the first 7 leaves the window
  EXPECT_EQ(state->token_counts, (std::unordered_map<int32_t, int32_t>{{7, 1}, {8, 1}, {9, 1}}));
  DoPenaltiesAccept(*state, 9);
  DoPenaltiesAccept(*state, 9);
  EXPECT_EQ(state->token_counts, (std::unordered_map<int32_t, int32_t>{{9, 3}}));
  EXPECT_EQ(state->recent_tokens.size(), 3u);
  EXPECT_EQ(state->recent_tokens.front(), 9);
}

TEST(DoPenaltiesAccept, RecordsNothingWithoutAWindow) {
  // A negative window is clamped to 0 by the constructor.
  for (int32_t last_n : {0, -4}) {
    auto state = Penalties(last_n, 1.1f, 0.0f, 0.0f);
    EXPECT_EQ(state->penalty_last_n, 0);
    DoPenaltiesAccept(*state, 5);
    EXPECT_TRUE(state->token_counts.empty());
    EXPECT_EQ(state->recent_tokens.size(), 0u);
  }
}

TEST(RingBuffer, RefusesZeroCapacityAndEmptyFront) {
  RingBuffer<int32_t> none(0);
  try {
    none.push_back(1);
    FAIL() << "push_back on capacity 0 did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ring buffer: capacity is zero");
  }
  RingBuffer<int32_t> empty(2);
  try {
    empty.front();
    FAIL() << "front of an empty buffer did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ring buffer is empty");
  }
  // When full, a push drops the oldest value. 1, 2, 3 at capacity 2 leave 2, 3 with 2 at the
  // front.
  empty.push_back(1);
  empty.push_back(2);
  empty.push_back(3);
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty.front(), 2);
}

// ---- the chain -------------------------------------------------------------------------------

// Writes a row of count small values with a unique maximum at position best, after offset
// elements that would win if the offset were ignored.
std::vector<uint8_t> TypedRow(int32_t code, int64_t offset, int64_t count, int64_t best) {
  // GetTensorTypeSize gives the element's byte size for the type code.
  int size = 0;
  EXPECT_EQ(GetTensorTypeSize(code, size), 0);
  std::vector<uint8_t> buffer((offset + count) * size);
  for (int64_t i = 0; i < offset + count; ++i) {
    // The offset elements are 120, more than 100. Other values are i % 40, which is below 40, so
    // 100 is the unique maximum and every value fits in int8.
    const int value = i < offset ? 120 : (i - offset == best ? 100 : static_cast<int>(i % 40));
    EXPECT_EQ(SetValue(code, buffer.data(), i, std::any(value)), 0);
  }
  return buffer;
}

TEST(DoLmSample, TopOnePicksTheLargestLogitOfEveryType) {
  SamplingParams params;
  params.top_k = 1;
  // best 299 is the last element of the 300-element row.
  for (int32_t code : {kInt8, kUInt8, kFloat16, kInt16, kUInt16, kFloat32, kInt32, kInt64}) {
    for (int64_t best : {0, 37, 299}) {
      const std::vector<uint8_t> row = TypedRow(code, 16, 300, best);
      EXPECT_EQ(DoLmSample(code, row.data(), 16, 300, params, 1.0f), best) << "code " << code;
    }
  }
}

TEST(DoLmSample, RefusesAnEmptyRow) {
  const std::vector<float> row(4, 1.0f);
  for (int64_t count : {0, -3}) {
    LogCapture log;
    // A count of zero or less is refused with −1 before the row is read.
    EXPECT_EQ(DoLmSample(kFloat32, row.data(), 0, count, SamplingParams{}, 1.0f), -1);
    EXPECT_TRUE(log.HasFragment("cannot sample from a row of")) << log.Dump();
  }
}

// The public defaults keep ten candidates with min_keep ten, so only temperature, softmax and the
// draw act on them.
TEST(DoSample, DefaultsDrawAmongTheTenBest) {
  std::vector<float> row(1000);
  // Because 7919 and 1000 share no factor, i × 7919 mod 1000 runs through 0…999 once each. The
  // values are therefore 0.00 to 9.99, and exactly ten of them (9.90 to 9.99) reach 9.9.
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>((i * 7919) % 1000) / 100.0f;
  std::set<int32_t> best;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] >= 9.9f) best.insert(static_cast<int32_t>(i));
  }
  ASSERT_EQ(best.size(), 10u);
  std::set<int32_t> drawn;
  // About 109 seeds spread over the tick range. Every draw must fall among the ten best, and more
  // than five of the ten must appear.
  for (uint64_t ticks = 1; ticks < 4000000000u; ticks += 37000001u) {
    const int id = DoSample(row.data(), row.size(), testing::PublicSamplingDefaults(), 1.0f, ticks);
    EXPECT_TRUE(best.count(id)) << "drew " << id;
    drawn.insert(id);
  }
  EXPECT_GT(drawn.size(), 5u);
}

TEST(DoSample, TemperatureZeroAlwaysGivesTheBest) {
  // top_k 0 sorts everything and 1000 exceeds the list. The best index, 2, must win for every
  // seed.
  for (int32_t top_k : {10, 0, 1000}) {
    SamplingParams params = testing::PublicSamplingDefaults();
    params.top_k = top_k;
    params.temperature = 0.0f;
    const std::vector<float> row = {0.5f, -1.0f, 2.0f, 1.9f, 0.0f};
    for (uint64_t ticks : {uint64_t{1}, kHalfDrawTicks, kTopDrawTicks}) {
      EXPECT_EQ(DoSample(row.data(), row.size(), params, 1.0f, ticks), 2) << "top_k " << top_k;
    }
  }
}

TEST(DoSample, SingleCandidateIsDrawnUnnormalised) {
  const std::vector<int16_t> row = {-300};
  SamplingParams params = testing::PublicSamplingDefaults();
  // Scale 0.01 gives a single value of −3. As a one-element list, it skips normalisation and the
  // draw still returns it.
  EXPECT_EQ(DoSample(row.data(), 1, params, 0.01f, kTopDrawTicks), 0);
}

TEST(DoSample, ScaleMultipliesTheLogitsBeforeTheSteps) {
  const std::vector<int32_t> row = {1, 0};
  SamplingParams params;
  params.top_k = 2;
  // Scale 0 makes both candidates equally likely: the top draw lands on the second.
  EXPECT_EQ(DoSample(row.data(), 2, params, 0.0f, kHalfDrawTicks), 0);
  EXPECT_EQ(DoSample(row.data(), 2, params, 0.0f, kTopDrawTicks), 1);
  // A large scale makes the first certain.
  EXPECT_EQ(DoSample(row.data(), 2, params, 1000.0f, kTopDrawTicks), 0);
}

TEST(DoSample, PenaltyStateIsSharedAcrossCopiesOfTheParameters) {
  SamplingParams params;
  params.top_k = 1;
  // The state sits behind a shared_ptr, so counts recorded inside DoLmSample land in this object
  // whatever copies of params are made.
  params.penalties = Penalties(2, 1.5f, 0.0f, 0.0f);
  const std::vector<uint8_t> row = TypedRow(kUInt16, 0, 50, 12);
  EXPECT_EQ(DoLmSample(kUInt16, row.data(), 0, 50, params, 1.0f), 12);
  // Repeat 1.5 lowers 100 to about 66.7, still above every other value (at most 49), so id 12 wins
  // again.
  EXPECT_EQ(DoLmSample(kUInt16, row.data(), 0, 50, params, 1.0f), 12);
  EXPECT_EQ(params.penalties->token_counts, (std::unordered_map<int32_t, int32_t>{{12, 2}}));
}

TEST(DoSample, PenaltiesSteerTheDrawAwayFromRepeats) {
  SamplingParams params;
  params.top_k = 2;
  params.penalties = Penalties(4, 1.0f, 0.0f, 0.6f);
  // Probabilities 0.75 and 0.25; once id 0 is seen it drops to 0.15 and id 1 leads.
  const std::vector<float> row = {std::log(3.0f), 0.0f};
  // Same seed both times, so only the penalty state recorded by the first call differs between the
  // calls.
  EXPECT_EQ(DoSample(row.data(), 2, params, 1.0f, kHalfDrawTicks), 0);
  EXPECT_EQ(DoSample(row.data(), 2, params, 1.0f, kHalfDrawTicks), 1);
  EXPECT_EQ(params.penalties->token_counts, (std::unordered_map<int32_t, int32_t>{{0, 1}, {1, 1}}));
}

TEST(DoSample, AZeroCapacityStateFailsTheDrawInsteadOfThrowing) {
  LogCapture log;
  SamplingParams params;
  params.penalties = Penalties(0, 1.0f, 0.0f, 0.0f);
  // The ring buffer was built with capacity 0, so recording the drawn token throws. DoSample
  // catches it and returns −1.
  params.penalties->penalty_last_n = 2;  // a window the ring buffer has no room for
  const std::vector<float> row = {1.0f, 0.0f};
  EXPECT_EQ(DoSample(row.data(), 2, params, 1.0f, kHalfDrawTicks), -1);
  EXPECT_TRUE(log.HasFragment("ring buffer: capacity is zero")) << log.Dump();
}

}  // namespace
}  // namespace torv::torv_components
