// The Qwen model against the NumPy reference's full-sequence forward: every token a greedy model
// generates through its chunked prefill, decode steps and sliding KV-cache windows must be the
// reference's greedy choice after the same tokens.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qwen_test_util.h"

namespace torv::testing {
namespace {

struct OracleCase {
  const char* name;
  PackOptions options;
  double tolerance;  // on logits; float16 caches round every stored key and value
};

void PrintTo(const OracleCase& c, std::ostream* out) { *out << c.name; }

class QwenOracle : public ::testing::TestWithParam<OracleCase> {
 protected:
  void SetUp() override {
    pack_ = BuildPack(dir_, GetParam().options);
    model_ = LoadQwen(pack_, GetParam().options.lm_flag);
    ASSERT_NE(model_, nullptr);
  }

  // A prompt of exactly `length` tokens: the tokenizer splits numbers into single digits.
  std::string Prompt(size_t length) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + digit(random_));
    EXPECT_EQ(model_->tokenizer()->Encode(text).size(), length) << text;
    return text;
  }

  // One answer through the model's own entry points: prefill, then decode steps. Returns the
  // prompt's ids followed by every sampled token; the last one is never fed back to the model
  // (the next decode step would do that).
  std::vector<int32_t> Answer(const std::string& prompt, int decode_steps) {
    std::vector<int32_t> sequence = model_->tokenizer()->Encode(prompt);
    lm_model::LmInput input;
    input.llm_input_.prompt_ = prompt;
    input.infer_param_ = AnyCore();
    std::string text;
    EXPECT_EQ(model_->DoPrefill(input, text), 0);
    sequence.push_back(model_->last_token());
    for (int i = 0; i < decode_steps && !model_->tokenizer()->IsEos(sequence.back()); ++i) {
      EXPECT_EQ(model_->DoDecode(input, text), 0);
      sequence.push_back(model_->last_token());
    }
    return sequence;
  }

  TempDir dir_;
  std::string pack_;
  std::unique_ptr<lm_model::QwenModel> model_;
  std::mt19937 random_{20261212};
};

TEST_P(QwenOracle, PromptsShorterEqualAndLongerThanAChunk) {
  const size_t chunk = static_cast<size_t>(GetParam().options.chunk);
  for (const size_t length : {size_t{3}, chunk, 2 * chunk + 3}) {
    ASSERT_EQ(model_->Reset(), 0);
    const std::vector<int32_t> sequence = Answer(Prompt(length), 6);
    ExpectGreedyAlongSequence(pack_, sequence, length, GetParam().tolerance,
                              "prompt of " + std::to_string(length));
    EXPECT_EQ(model_->token_processed_this_session(), static_cast<int32_t>(sequence.size() - 1));
  }
}

TEST_P(QwenOracle, ContinuedConversationAndReset) {
  const std::vector<int32_t> first = Answer(Prompt(5), 4);
  const size_t second_prompt_length = static_cast<size_t>(GetParam().options.chunk) + 1;
  const std::vector<int32_t> second = Answer(Prompt(second_prompt_length), 4);

  // The model has seen both prompts and every answer token but each answer's last.
  std::vector<int32_t> history(first.begin(), first.end() - 1);
  const size_t second_start = history.size() + second_prompt_length;
  history.insert(history.end(), second.begin(), second.end());
  ExpectGreedyAlongSequence(pack_, history, second_start, GetParam().tolerance, "continued");

  ASSERT_EQ(model_->Reset(), 0);
  ExpectGreedyAlongSequence(pack_, Answer(Prompt(4), 4), 4, GetParam().tolerance, "after reset");
}

INSTANTIATE_TEST_SUITE_P(
    Packs, QwenOracle,
    ::testing::Values(
        OracleCase{"Float32CacheChunk8", {8, 64, "float32", "float32", 1, false}, 2e-5},
        OracleCase{"Float16CachePaddedLogits", {16, 96, "float16", "float32", 64, false}, 5e-3},
        OracleCase{
            "Float16WeightsThreeTensorCache", {5, 48, "float16", "float16", 16, true}, 5e-3}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace torv::testing
