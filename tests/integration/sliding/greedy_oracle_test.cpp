// Greedy answers of the sliding-cache models through the C interface against the NumPy
// reference: every answer token is the reference's greedy choice after the same tokens. Each
// prefill opens only its own tokens, so the reference of every turn of a conversation is that
// turn's prompt alone, while the engine's windows slide on from turn to turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family_roads.h"

namespace torv::testing {
namespace {

// How every prompt of a case lies in the prefill's chunks: padding in front in either case.
enum class Fit { kOneChunk, kSeveralChunks };

struct GreedyCase {
  const char* name;
  torv_model_type_e type;
  int chunk;
  int cache;
  bool lm_flag;
  const char* cache_type;
  Fit fit;
  std::vector<std::string> turns;  // the prompts of one conversation
};

void PrintTo(const GreedyCase& c, std::ostream* out) { *out << c.name; }

// Each answer is stopped after this many pieces (one per token).
constexpr size_t kPieces = 5;

class SlidingGreedy : public SlidingFamilies, public ::testing::WithParamInterface<GreedyCase> {};

TEST_P(SlidingGreedy, EveryAnswerTokenIsTheReferencesGreedyChoice) {
  const GreedyCase& c = GetParam();
  SlidingPackOptions options = PackOf(c.type);
  options.chunk = c.chunk;
  options.cache = c.cache;
  options.lm_flag = c.lm_flag;
  options.cache_type = c.cache_type;
  const std::string pack = BuildSlidingPack(dir_, options);
  SlidingEngine engine(EngineOf(c.type, pack, c.lm_flag));
  ASSERT_EQ(engine.init_rc(), 0);
  const lm_model::SlidingModel& model = engine.model().model();
  const double tolerance = GreedyTolerance(model.logits_scale(), c.cache_type);

  int64_t slid = 0;  // positions the windows have moved since the engine started
  for (size_t turn = 0; turn < c.turns.size(); ++turn) {
    const std::string what = "turn " + std::to_string(turn);
    const std::vector<int32_t> prompt = PromptIds(c.type, c.turns[turn]);
    const auto n = static_cast<int64_t>(prompt.size());
    EXPECT_NE(n % c.chunk, 0) << what << ": the prompt needs padding";
    EXPECT_EQ(n > c.chunk, c.fit == Fit::kSeveralChunks) << what << ": " << n << " ids";

    const Answer answer = engine.Ask(Request(c.type, c.turns[turn]), kPieces);
    EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH)) << what;
    ASSERT_EQ(engine.model().answers().size(), turn + 1) << what;
    const std::vector<int32_t>& tokens = engine.model().answers()[turn];
    ASSERT_EQ(tokens.size(), kPieces) << what;
    std::vector<int32_t> sequence = prompt;
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());
    ExpectGreedyAlongSequence(pack, sequence, prompt.size(), tolerance, what);

    // The prompt moved the windows by its padded chunks, each decode step by one position.
    slid += (n + c.chunk - 1) / c.chunk * c.chunk + static_cast<int64_t>(kPieces) - 1;
    EXPECT_EQ(model.slide_count(), kKvHeads * slid) << what;
    EXPECT_EQ(model.token_processed_this_session(), n + static_cast<int64_t>(kPieces) - 1) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, SlidingGreedy,
    ::testing::Values(GreedyCase{"DeepSeekPromptInOnePaddedChunk",
                                 TORV_MODEL_DEEPSEEK,
                                 32,
                                 64,
                                 false,
                                 "float32",
                                 Fit::kOneChunk,
                                 {"Name three rivers."}},
                      GreedyCase{"DeepSeekPromptInPaddedChunks",
                                 TORV_MODEL_DEEPSEEK,
                                 4,
                                 64,
                                 false,
                                 "float32",
                                 Fit::kSeveralChunks,
                                 {"Name three rivers."}},
                      GreedyCase{"DeepSeekContinuedConversation",
                                 TORV_MODEL_DEEPSEEK,
                                 8,
                                 96,
                                 false,
                                 "float32",
                                 Fit::kSeveralChunks,
                                 {"Name three rivers.", "And one more?"}},
                      GreedyCase{"DeepSeekThreeTensorCachesOverThreeTurns",
                                 TORV_MODEL_DEEPSEEK,
                                 4,
                                 128,
                                 true,
                                 "float16",
                                 Fit::kSeveralChunks,
                                 {"Name three rivers.", "And one more?", "Count to five."}},
                      GreedyCase{"InternlmPromptInOnePaddedChunk",
                                 TORV_MODEL_INTERNLM,
                                 16,
                                 64,
                                 false,
                                 "float32",
                                 Fit::kOneChunk,
                                 {"Name three rivers."}},
                      GreedyCase{"InternlmPromptInPaddedChunks",
                                 TORV_MODEL_INTERNLM,
                                 4,
                                 64,
                                 false,
                                 "float32",
                                 Fit::kSeveralChunks,
                                 {"Name three rivers."}},
                      GreedyCase{"InternlmContinuedConversation",
                                 TORV_MODEL_INTERNLM,
                                 4,
                                 64,
                                 false,
                                 "float16",
                                 Fit::kSeveralChunks,
                                 {"Name three rivers.", "And one more?"}}),
    [](const ::testing::TestParamInfo<GreedyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace torv::testing
