// How an answer ends when the windows reach their end. A prompt with padding in front has slid
// the windows further than it has tokens, so the total slide passes the window first: the step
// ends the answer with the family's end id, resets the conversation and the request finishes. A
// prompt of whole chunks has slid exactly by its tokens: the step that would see the window's last
// position fails with "已达到token数量上限" and the request ends with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "family_roads.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// The tokenizer a case runs with.
enum class TestTokenizer {
  kFamily,
  // The Qwen3 tokenizer as npm has it, whose end id (151645) is not the id a DeepSeek answer
  // ends with at the slide limit: the answer must end all the same.
  kOtherEndId,
  // DeepSeek's with the prefill's greedy token decoding to a lone lead byte, which the stream
  // holds back until the answer ends.
  kHeldBackByte,
};

struct SlideCase {
  const char* name;
  torv_model_type_e type;
  int window;      // positions; the chunk is 8
  int prompt_ids;  // with the case's tokenizer
  TestTokenizer tokenizer;
};

void PrintTo(const SlideCase& c, std::ostream* out) { *out << c.name; }

constexpr int kChunk = 8;

class SlideLimit : public SlidingFamilies, public ::testing::WithParamInterface<SlideCase> {};

TEST_P(SlideLimit, AnswerEndsWhereTheWindowEnds) {
  const SlideCase& c = GetParam();
  const SlidingPackOptions options = PackOf(c.type, kChunk, c.window);
  const std::string pack = BuildSlidingPack(dir_, options);
  std::string tokenizer_dir = TokenizerDir(c.type);
  if (c.tokenizer == TestTokenizer::kOtherEndId) tokenizer_dir = QwenTokenizerDir();
  auto tokenizer = torv_components::Tokenizer::Create(tokenizer_dir);
  ASSERT_NE(tokenizer, nullptr);
  const std::string prompt = PromptOfLength(c.type, static_cast<size_t>(c.prompt_ids), *tokenizer);
  const std::vector<int32_t> ids = PromptIds(c.type, prompt, *tokenizer);
  if (c.tokenizer == TestTokenizer::kHeldBackByte) {
    // The reference's greedy token after the prompt is the one made to decode to a lead byte.
    const nlohmann::json greedy = RunReference("greedy", pack, "--steps 1 --ids " + JoinIds(ids));
    ASSERT_TRUE(greedy.is_array() && greedy.size() == 1) << greedy.dump();
    tokenizer_dir = WriteDeepSeekTokenizer(dir_, "held_back", greedy[0].get<int32_t>());
    tokenizer = torv_components::Tokenizer::Create(tokenizer_dir);
    ASSERT_NE(tokenizer, nullptr);
    ASSERT_EQ(PromptIds(c.type, prompt, *tokenizer), ids) << "the prompt keeps its ids";
  }

  SlidingEngine engine({c.type, pack, tokenizer_dir, false});
  ASSERT_EQ(engine.init_rc(), 0);
  const lm_model::SlidingModel& model = engine.model().model();
  LogCapture log;
  const Answer answer = engine.Ask(Request(c.type, prompt));
  ASSERT_EQ(engine.model().answers().size(), 1u);
  std::vector<int32_t> tokens = engine.model().answers()[0];

  const int n = static_cast<int>(ids.size());
  const int padded = (n + kChunk - 1) / kChunk * kChunk;
  const char* tag = FamilyTag(c.type);
  if (padded > n) {
    // The prefill's token and one per position the windows had left, then the end id.
    ASSERT_EQ(static_cast<int>(tokens.size()), c.window - padded + 2);
    EXPECT_EQ(tokens.back(), EndId(c.type));
    tokens.pop_back();
    EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
    EXPECT_EQ(std::count(answer.states.begin(), answer.states.end(), TORV_STATE_ERROR), 0);
    EXPECT_TRUE(log.Has("已达到token数量上限，请手动执行reset", tag, 3)) << log.Dump();
    EXPECT_EQ(model.slide_count(), 0) << "the conversation was reset";
    EXPECT_EQ(model.token_processed_this_session(), 0);
  } else {
    // Every position of the window holds a token of the conversation when the step fails.
    ASSERT_EQ(static_cast<int>(tokens.size()), c.window - n);
    EXPECT_EQ(answer.states.back(), TORV_STATE_ERROR);
    EXPECT_EQ(std::count(answer.states.begin(), answer.states.end(), TORV_STATE_ERROR), 1);
    EXPECT_TRUE(log.Has("已达到token数量上限", tag, 4)) << log.Dump();
    EXPECT_EQ(model.slide_count(), kKvHeads * c.window);
    EXPECT_EQ(model.token_processed_this_session(), c.window);
  }

  std::vector<int32_t> sequence = ids;
  sequence.insert(sequence.end(), tokens.begin(), tokens.end());
  ExpectGreedyAlongSequence(pack, sequence, ids.size(),
                            GreedyTolerance(model.logits_scale(), options.cache_type), c.name);
  // Nothing of the answer's text is lost, the bytes a stream held back to the end included.
  EXPECT_EQ(answer.Text(), tokenizer->Decode(tokens));
  if (c.tokenizer == TestTokenizer::kHeldBackByte) {
    EXPECT_EQ(answer.pieces.front(), "") << "a lone lead byte is no character yet";
    EXPECT_NE(answer.pieces.back(), "") << "the held-back byte comes before FINISH";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    PaddedAndWholeChunks, SlideLimit,
    ::testing::Values(
        //        name                                   type                 window prompt ids tokenizer
        SlideCase{"DeepSeekPaddedPromptEndsWithEndId",   TORV_MODEL_DEEPSEEK, 32,    22,        TestTokenizer::kFamily},
        SlideCase{"DeepSeekWholeChunksFailAtWindowEnd",  TORV_MODEL_DEEPSEEK, 32,    24,        TestTokenizer::kFamily},
        SlideCase{"DeepSeekOtherEndIdStillEnds",         TORV_MODEL_DEEPSEEK, 48,    38,        TestTokenizer::kOtherEndId},
        SlideCase{"DeepSeekHeldBackByteComesBeforeEnd",  TORV_MODEL_DEEPSEEK, 32,    29,        TestTokenizer::kHeldBackByte},
        SlideCase{"InternlmPaddedPromptEndsWithEndId",   TORV_MODEL_INTERNLM, 32,    22,        TestTokenizer::kFamily},
        SlideCase{"InternlmWholeChunksFailAtWindowEnd",  TORV_MODEL_INTERNLM, 32,    24,        TestTokenizer::kFamily}),
    [](const ::testing::TestParamInfo<SlideCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace torv::testing
