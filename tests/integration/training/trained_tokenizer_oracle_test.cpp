// The tokenizer the training road trains, on the data it trains on. The conversations must be
// the prompt the engine builds for the Qwen model type followed by the answer and the end token;
// the engine's tokenizer must encode every validation conversation as the JavaScript tokenizer
// library does, and the whole validation text as the trainer's own Python encoder does (the
// model learns the trainer's ids and is asked with the engine's), and decode them back to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/tokenizer_oracle.h"
#include "torv_components/tokenizer.h"
#include "torv_impl/model_families.h"
#include "training_run.h"

namespace torv::testing {
namespace {

constexpr const char* kEndOfMessage = "<|im_end|>\n";

// The data and the tokenizer that the setup tests of the suite's fixtures made.
class TrainedTokenizer : public ::testing::Test {
 protected:
  static std::filesystem::path Data() { return TORV_TRAINING_DATA_DIR; }
  static std::filesystem::path TokenizerDir() { return TORV_TRAINED_TOKENIZER_DIR; }
  static std::string ValidationText() { return ReadFileBytes(Data() / "validation.txt"); }

  // The validation text cut after each conversation's end token and line feed.
  static std::vector<std::string> Conversations() {
    const std::string text = ValidationText();
    const std::string head = std::string(torv_impl::FindModelFamily(TORV_MODEL_QWEN)->system_part);
    std::vector<std::string> conversations;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(kEndOfMessage + head, start + 1);
      end = end == std::string::npos ? text.size() : end + std::string(kEndOfMessage).size();
      conversations.push_back(text.substr(start, end - start));
      start = end;
    }
    return conversations;
  }
};

TEST_F(TrainedTokenizer, ConversationsAreTheEnginesQwenPromptThenAnswerAndEndToken) {
  const torv_impl::ModelFamily* qwen = torv_impl::FindModelFamily(TORV_MODEL_QWEN);
  ASSERT_NE(qwen, nullptr);
  const std::string head = std::string(qwen->system_part) + qwen->user_prefix;
  const std::vector<std::string> conversations = Conversations();
  ASSERT_GT(conversations.size(), 100u);
  for (const std::string& conversation : conversations) {
    ASSERT_EQ(conversation.compare(0, head.size(), head), 0) << conversation;
    const size_t question_end = conversation.find(qwen->assistant_prefix, head.size());
    ASSERT_NE(question_end, std::string::npos) << conversation;
    const std::string question = conversation.substr(head.size(), question_end - head.size());
    EXPECT_EQ(question.find('\n'), std::string::npos) << conversation;
    const size_t answer_start = question_end + std::string(qwen->assistant_prefix).size();
    const size_t answer_end = conversation.size() - std::string(kEndOfMessage).size();
    ASSERT_GT(answer_end, answer_start) << conversation;
    EXPECT_EQ(conversation.substr(answer_end), kEndOfMessage) << conversation;
    EXPECT_EQ(conversation.find("<|", answer_start), answer_end) << conversation;
  }
}

TEST_F(TrainedTokenizer, EndTokenIsTheEnginesEndOfAnswer) {
  const auto definition = nlohmann::json::parse(ReadFileBytes(TokenizerDir() / "tokenizer.json"));
  int32_t written = -1;
  for (const auto& token : definition.at("added_tokens")) {
    if (token.at("content") == "<|im_end|>") written = token.at("id").get<int32_t>();
  }
  const auto tokenizer = torv_components::Tokenizer::Create(TokenizerDir().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->eos_id(), written);
  EXPECT_GE(written, 0);
}

TEST_F(TrainedTokenizer, EncodesEveryValidationConversationAsTheJavaScriptLibrary) {
  nlohmann::json corpus = nlohmann::json::array();
  for (const std::string& conversation : Conversations()) {
    corpus.push_back(
        {{"name", "validation " + std::to_string(corpus.size())}, {"text", conversation}});
  }
  const TempDir scratch;
  ExpectMatchesReference(TokenizerDir(), TokenizerDir(),
                         scratch.Write("corpus.json", corpus.dump()));
}

TEST_F(TrainedTokenizer, EncodesTheValidationTextAsTheTrainerDoes) {
  const CommandResult trainer =
      RunTrainingScript("bpe_tokenizer.py", "encode " + ShellQuote(TokenizerDir().string()) + " " +
                                                ShellQuote((Data() / "validation.txt").string()));
  ASSERT_EQ(trainer.exit_code, 0) << trainer.out;
  const auto expected = nlohmann::json::parse(trainer.out).get<std::vector<int32_t>>();
  const auto tokenizer = torv_components::Tokenizer::Create(TokenizerDir().string());
  ASSERT_NE(tokenizer, nullptr);
  const std::string text = ValidationText();
  const std::vector<int32_t> ids = tokenizer->Encode(text);
  ASSERT_EQ(ids.size(), expected.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], expected[i]) << "first difference at token " << i << " of " << ids.size();
  }
  EXPECT_EQ(tokenizer->Decode(ids), text);
}

}  // namespace
}  // namespace torv::testing
