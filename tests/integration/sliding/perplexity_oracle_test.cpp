// Perplexity through torv_ppl against the NumPy reference. The reference cuts the ids into the
// same windows, scores each token once and takes the mean negative log-likelihood twice: from
// the engine's own int16 logits of every window (the evaluation's arithmetic must agree to a
// relative 1e-6) and from its own float64 logits (the engine's logits must agree within the
// bound their quantisation allows). The windows and scored tokens of the edge cases are pinned.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sliding_perplexity.h"

namespace torv::testing {
namespace {

struct PplCase {
  const char* name;
  torv_model_type_e type;
  int chunk;
  int cache;
  bool lm_flag;
  std::string text;
  PplOptions options;
  bool answer_first;  // a generation request, without clear_history for the evaluation
  // Pinned where the ids are known by heart (digits are one id each); empty: not pinned.
  std::vector<std::pair<int, int>> windows;
  std::vector<int> scored;
};

void PrintTo(const PplCase& c, std::ostream* out) { *out << c.name; }

std::vector<int> Range(int first, int end) {
  std::vector<int> values;
  for (int v = first; v < end; ++v) values.push_back(v);
  return values;
}

// The evaluation's result and the reference's agree to this relative error when both score the
// same logits: they differ only in the order of the sums.
constexpr double kSameLogits = 1e-6;

class PerplexityOracle : public SlidingPerplexity, public ::testing::WithParamInterface<PplCase> {};

TEST_P(PerplexityOracle, EqualsTheReferencesOverTheSameWindows) {
  const PplCase& c = GetParam();
  SlidingPackOptions pack_options = PackOf(c.type, c.chunk, c.cache);
  pack_options.lm_flag = c.lm_flag;
  const std::string pack = BuildSlidingPack(dir_, pack_options);
  SlidingEngine engine(EngineOf(c.type, pack, c.lm_flag));
  ASSERT_EQ(engine.init_rc(), 0);
  if (c.answer_first) {
    EXPECT_TRUE(engine.Ask(Request(c.type, "Name three rivers."), 4).EndedWith(TORV_STATE_FINISH));
  }
  Answer answer;
  ASSERT_EQ(Score(engine, c.text, c.options, answer), 0);
  EXPECT_TRUE(answer.states.empty()) << "a successful evaluation makes no callback";

  const std::vector<int32_t> ids = ScoredIds(c.type, c.text, c.options.text_data_num);
  const nlohmann::json reference =
      ReferencePerplexity(pack, ids, c.options.max_length, c.options.stride);
  ASSERT_TRUE(reference.is_object());
  if (!c.windows.empty()) {
    using Spans = std::vector<std::pair<int, int>>;
    EXPECT_EQ(reference["windows"].get<Spans>(), c.windows);
    EXPECT_EQ(reference["scored"].get<std::vector<int>>(), c.scored);
  }

  // Every window that does not reach the end of the ids leaves a checkpoint of the state after
  // it: the last one written is there.
  const nlohmann::json& windows = reference["windows"];
  nlohmann::json expected_state;
  for (const auto& window : windows) {
    const int begin = window[0].get<int>();
    const int end = window[1].get<int>();
    if (begin + c.options.max_length >= static_cast<int>(ids.size())) break;
    int scored = 0;
    for (const auto& token : reference["scored"]) scored += token.get<int>() < end;
    expected_state = {
        {"n_tokens", scored}, {"prev_end_loc", end}, {"begin_loc", begin + c.options.stride}};
  }
  const FileBytes checkpoint = ReadBytes(kCheckpoint);
  EXPECT_EQ(checkpoint.exists, !expected_state.is_null());
  if (checkpoint.exists && !expected_state.is_null()) {
    const nlohmann::json state = nlohmann::json::parse(checkpoint.bytes);
    for (const auto& [key, value] : expected_state.items()) EXPECT_EQ(state[key], value) << key;
  }

  const nlohmann::json result = Result(c.options);
  ASSERT_TRUE(result.is_object());
  const double nll = result["Average Negative Log-Likelihood"].get<double>();
  const double ppl = result["Perplexity"].get<double>();

  const nlohmann::json given = ReferencePerplexity(
      pack, ids, c.options.max_length, c.options.stride,
      WriteEngineLogits(engine.model().model(), ids, windows, dir_.Path("logits")));
  ASSERT_TRUE(given.is_object());
  const double given_nll = given["given"]["nll"].get<double>();
  const double given_ppl = given["given"]["ppl"].get<double>();
  EXPECT_LE(std::abs(nll - given_nll), kSameLogits * given_nll) << nll << " vs " << given_nll;
  EXPECT_LE(std::abs(ppl - given_ppl), kSameLogits * given_ppl) << ppl << " vs " << given_ppl;

  // Each stored logit is the engine's float one, off by at most the arithmetic error e, rounded
  // to the step s (unless it saturates): within s / 2 + e of the reference's. A token's negative
  // log-likelihood, the log-sum-exp of its row less the label's logit, then moves by at most
  // twice that, and so does the mean.
  const double step = engine.model().model().logits_scale();
  ASSERT_LT(reference["largest_logit"].get<double>(), 32767 * step) << "saturated logits";
  const double bound = step + 2 * ArithmeticError(pack_options.cache_type);
  EXPECT_LE(std::abs(nll - reference["float"]["nll"].get<double>()), bound);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Windows, PerplexityOracle,
    ::testing::Values(
        PplCase{"DeepSeekTenIdsInWindowsOfFourEveryTwo", TORV_MODEL_DEEPSEEK, 4, 16, false,
                kNineDigits, Windows(4, 2), false,
                {{0, 4}, {2, 6}, {4, 8}, {6, 10}}, Range(1, 10)},
        // Tokens between two windows and the first of each are never scored.
        PplCase{"DeepSeekStrideBeyondTheWindow", TORV_MODEL_DEEPSEEK, 4, 16, false,
                kNineDigits, Windows(3, 5), false,
                {{0, 3}, {5, 8}}, {1, 2, 6, 7}},
        PplCase{"DeepSeekTextInOneWindow", TORV_MODEL_DEEPSEEK, 4, 16, false,
                kNineDigits, Windows(12, 2), false,
                {{0, 10}}, Range(1, 10)},
        // The longest window the cache takes: its padded chunks fill the window exactly.
        PplCase{"DeepSeekWindowOneShorterThanTheCache", TORV_MODEL_DEEPSEEK, 4, 16, false,
                "1234567890123456789", Windows(15, 10), false,
                {{0, 15}, {10, 20}}, Range(1, 20)},
        PplCase{"DeepSeekThreeTensorCachesInPaddedChunks", TORV_MODEL_DEEPSEEK, 4, 16, true,
                "1234567890123", Windows(6, 4), false,
                {{0, 6}, {4, 10}, {8, 14}}, Range(1, 14)},
        // Five bytes: a character and the first two bytes of the next one.
        PplCase{"DeepSeekFirstBytesOfAChineseText", TORV_MODEL_DEEPSEEK, 4, 16, false,
                "你好世界", Windows(3, 2, 5), false, {}, {}},
        PplCase{"InternlmAfterAnAnswerWithoutClearHistory", TORV_MODEL_INTERNLM, 8, 64, false,
                "Rivers run to the sea.", Windows(12, 8), true, {}, {}}),
    [](const ::testing::TestParamInfo<PplCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace torv::testing
