// Greedy answers of the sliding-cache models through the C interface against the NumPy
// reference: every answer token is the reference's greedy choice after the same tokens. Each
// prefill opens only its own tokens, so the reference of every turn of a conversation is that
// turn's prompt alone, while the engine's windows slide on from turn to turn. A prompt that fills
// the window is answered with one token: the decode step after it would need a column more than
// the window has, so the answer ends at the slide limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family_roads.h"

namespace torv::testing {
namespace {

// How every prompt of a case lies in the prefill's chunks: padding in front in the first two; the
// last is one prompt of exactly the window's length, whole chunks without padding.
enum class Fit { kOneChunk, kSeveralChunks, kFillsTheWindow };

struct GreedyCase {
  const char* name;
  torv_model_type_e type;
  int chunk;
  int cache;
  bool lm_flag;
  const char* cache_type;
  Fit fit;
  std::vector<std::string> turns;  // the prompts of one conversation; none with kFillsTheWindow
};

void PrintTo(const GreedyCase& c, std::ostream* out) { *out << c.name; }

// Each answer is stopped after this many pieces (one per token).
constexpr size_t kPieces = 5;

class SlidingGreedy : public SlidingFamilies, public ::testing::WithParamInterface<GreedyCase> {};

TEST_P(SlidingGreedy, EveryAnswerTokenIsTheReferencesGreedyChoice) {
  const GreedyCase& c = GetParam();
  SlidingPackOptions options = PackOf(c.type, c.chunk, c.cache);
  options.lm_flag = c.lm_flag;
  options.cache_type = c.cache_type;
  const std::string pack = BuildSlidingPack(dir_, options);
  SlidingEngine engine(EngineOf(c.type, pack, c.lm_flag));
  ASSERT_EQ(engine.init_rc(), 0);
  const lm_model::SlidingModel& model = engine.model().model();
  const double tolerance = GreedyTolerance(model.logits_scale(), c.cache_type);

  const bool fills = c.fit == Fit::kFillsTheWindow;
  const std::vector<std::string> turns =
      fills ? std::vector<std::string>{PromptOfLength(c.type, c.cache)} : c.turns;
  int64_t slid = 0;  // positions the windows have moved since the engine started
  for (size_t turn = 0; turn < turns.size(); ++turn) {
    const std::string what = "turn " + std::to_string(turn);
    const std::vector<int32_t> prompt = PromptIds(c.type, turns[turn]);
    const auto n = static_cast<int64_t>(prompt.size());
    EXPECT_EQ(n % c.chunk == 0, fills) << what << ": padding in front of " << n << " ids";
    EXPECT_EQ(n > c.chunk, c.fit != Fit::kOneChunk) << what << ": " << n << " ids";

    const Answer answer = engine.Ask(Request(c.type, turns[turn]), kPieces);
    EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH)) << what;
    ASSERT_EQ(engine.model().answers().size(), turn + 1) << what;
    std::vector<int32_t> tokens = engine.model().answers()[turn];
    if (fills) {
      // The prefill's token, then the end at the slide limit with a reset.
      ASSERT_EQ(tokens.size(), 2u) << what;
      EXPECT_EQ(tokens.back(), EndId(c.type)) << what;
      EXPECT_EQ(answer.pieces.size(), 1u) << what;
      tokens.pop_back();
    } else {
      ASSERT_EQ(tokens.size(), kPieces) << what;
    }
    std::vector<int32_t> sequence = prompt;
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());
    ExpectGreedyAlongSequence(pack, sequence, prompt.size(), tolerance, what);

    if (fills) {
      EXPECT_EQ(model.slide_count(), 0) << what << ": the windows are back at their start";
      EXPECT_EQ(model.token_processed_this_session(), 0) << what;
      continue;
    }
    // The prompt moved the windows by its padded chunks, each decode step by one position.
    slid += (n + c.chunk - 1) / c.chunk * c.chunk + static_cast<int64_t>(kPieces) - 1;
    EXPECT_EQ(model.slide_count(), kKvHeads * slid) << what;
    EXPECT_EQ(model.token_processed_this_session(), n + static_cast<int64_t>(kPieces) - 1) << what;
  }
}

const std::vector<std::string> kOneQuestion = {"Name three rivers."};
const std::vector<std::string> kTwoTurns = {"Name three rivers.", "And one more?"};
const std::vector<std::string> kThreeTurns = {"Name three rivers.", "And one more?",
                                              "Count to five."};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conversations, SlidingGreedy,
    ::testing::Values(
        //         name                                       type                chunk cache lm_flag cache_type  fit                   turns
        GreedyCase{"DeepSeekPromptInOnePaddedChunk",          TORV_MODEL_DEEPSEEK, 32,  64,   false,  "float32", Fit::kOneChunk,       kOneQuestion},
        GreedyCase{"DeepSeekPromptInPaddedChunks",            TORV_MODEL_DEEPSEEK, 4,   64,   false,  "float32", Fit::kSeveralChunks,  kOneQuestion},
        GreedyCase{"DeepSeekContinuedConversation",           TORV_MODEL_DEEPSEEK, 8,   96,   false,  "float32", Fit::kSeveralChunks,  kTwoTurns},
        GreedyCase{"DeepSeekThreeTensorCachesOverThreeTurns", TORV_MODEL_DEEPSEEK, 4,   128,  true,   "float16", Fit::kSeveralChunks,  kThreeTurns},
        GreedyCase{"DeepSeekPromptFillingTheWindow",          TORV_MODEL_DEEPSEEK, 8,   32,   false,  "float32", Fit::kFillsTheWindow, {}},
        GreedyCase{"InternlmPromptInOnePaddedChunk",          TORV_MODEL_INTERNLM, 16,  64,   false,  "float32", Fit::kOneChunk,       kOneQuestion},
        GreedyCase{"InternlmPromptInPaddedChunks",            TORV_MODEL_INTERNLM, 4,   64,   false,  "float32", Fit::kSeveralChunks,  kOneQuestion},
        GreedyCase{"InternlmContinuedConversation",           TORV_MODEL_INTERNLM, 4,   64,   false,  "float16", Fit::kSeveralChunks,  kTwoTurns},
        GreedyCase{"InternlmPromptFillingTheWindow",          TORV_MODEL_INTERNLM, 4,   32,   false,  "float32", Fit::kFillsTheWindow, {}}),
    [](const ::testing::TestParamInfo<GreedyCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace torv::testing
