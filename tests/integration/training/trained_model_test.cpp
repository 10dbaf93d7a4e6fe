// The committed default model on the engine: packs that torv-pack builds from its checkpoint
// answer validation questions greedily as the NumPy reference does when it reads the checkpoint
// itself, and torv_ppl scores the validation text as the reference does, far below an untrained
// model of the same shape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/language_model_reference.h"
#include "support/perplexity_request.h"
#include "support/qwen_engine.h"
#include "support/requests.h"
#include "support/run_command.h"
#include "support/streamed_answer.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"
#include "torv.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {
namespace {

const std::string kModelDir = TORV_DEFAULT_MODEL_DIR;
// A chunk shorter than some of the questions' prompts, so that a prompt runs in two chunks.
constexpr int kChunk = 32;
constexpr int kCache = 512;
constexpr int kAnswerTokens = 40;

// Validation questions (their entries were held out of training); the last one's prompt takes
// more than one chunk.
const std::vector<std::string> kQuestions = {
    "What is meant by adjacency?",
    "Explain what an affine transformation is.",
    "What does Ada Lovelace mean?",
    "What is 64-bit?",
    "What is meant by addressee?",
    "Explain actual argument.",
    "Tell me about Universal Asynchronous Receiver/Transmitter.",
    "What is meant by Recursive Functional Algorithmic Language?",
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrainedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* weights : {"float32", "float16", "int8"}) {
      const std::string pack = dir_->Path(std::string(weights) + ".zrm");
      const CommandResult result =
          RunCommand(std::string(TORV_PACK_TOOL) + " --quiet --hf " + ShellQuote(kModelDir) +
                     " --weights " + weights + " --chunk " + std::to_string(kChunk) + " --cache " +
                     std::to_string(kCache) + " --output " + ShellQuote(pack) + " 2>&1");
      ASSERT_EQ(result.exit_code, 0) << result.out;
      (*packs_)[weights] = pack;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    packs_->clear();
  }

  void SetUp() override {
    tokenizer_ = torv_components::Tokenizer::Create(kModelDir);
    ASSERT_NE(tokenizer_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) torv_destroy(&handle_);
  }

  void Open(const std::string& pack) {
    if (handle_ != nullptr) torv_destroy(&handle_);
    handle_ = OpenGreedyQwen(pack, kModelDir);
    ASSERT_NE(handle_, nullptr);
  }

  // The engine's answer to a question that opens a conversation, cut after n pieces.
  Answer Ask(const std::string& question, size_t n) {
    Answer answer;
    answer.handle = handle_;
    answer.stop_after = n;
    torv_request_s request = PromptRequest(0, question.c_str());
    request.clear_history = true;
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_infer(handle_, &input, &answer), 0);
    return answer;
  }

  std::vector<std::string> Pieces(const std::vector<int32_t>& tokens) const {
    return StreamedPieces(*tokenizer_, tokens);
  }

  std::vector<int32_t> PromptIds(const std::string& question) const {
    return tokenizer_->Encode(ChatMlWrapped(question));
  }

  // The reference's greedy answer from the checkpoint itself.
  std::vector<int32_t> ReferenceAnswer(const std::string& question) const {
    const nlohmann::json tokens = RunReference(
        "greedy", kModelDir,
        "--ids " + JoinIds(PromptIds(question)) + " --steps " + std::to_string(kAnswerTokens) +
            " --eos " + std::to_string(tokenizer_->eos_id()));
    return tokens.is_array() ? tokens.get<std::vector<int32_t>>() : std::vector<int32_t>{};
  }

  static TempDir* dir_;
  static std::map<std::string, std::string>* packs_;
  std::unique_ptr<torv_components::Tokenizer> tokenizer_;
  torv_handle_t handle_ = nullptr;
};

TempDir* TrainedModel::dir_ = nullptr;
std::map<std::string, std::string>* TrainedModel::packs_ = new std::map<std::string, std::string>;

TEST_F(TrainedModel, OneQuestionsPromptTakesMoreThanOneChunk) {
  size_t longest = 0;
  for (const auto& question : kQuestions) longest = std::max(longest, PromptIds(question).size());
  EXPECT_GT(longest, static_cast<size_t>(kChunk));
}

// float32 and float16 packs hold the checkpoint's float16 weights exactly: the answers are the
// reference's token for token.
class TrainedModelExactWeights : public TrainedModel,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(TrainedModelExactWeights, GreedyAnswersEqualTheReferences) {
  ASSERT_NO_FATAL_FAILURE(Open(packs_->at(GetParam())));
  for (const auto& question : kQuestions) {
    const std::vector<int32_t> reference = ReferenceAnswer(question);
    ASSERT_FALSE(reference.empty()) << question;
    const Answer answer = Ask(question, kAnswerTokens);
    EXPECT_EQ(answer.pieces, Pieces(reference)) << question;
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, TrainedModelExactWeights,
                         ::testing::Values("float32", "float16"));

TEST_F(TrainedModel, Int8AnswersAreTheReferencesUpToTheQuantisationsTies) {
  ASSERT_NO_FATAL_FAILURE(Open(packs_->at("int8")));
  size_t same = 0;
  size_t total = 0;
  double widest = 0;
  for (const auto& question : kQuestions) {
    const std::vector<int32_t> reference = ReferenceAnswer(question);
    const Answer answer = Ask(question, kAnswerTokens);
    const std::vector<std::string> expected = Pieces(reference);
    size_t k = 0;
    while (k < answer.pieces.size() && k < expected.size() && answer.pieces[k] == expected[k]) ++k;
    same += k;
    total += expected.size();
    // Along the engine's own answer, every token is the reference's best or within the margin
    // int8 rows may move a logit by.
    std::vector<int32_t> sequence = PromptIds(question);
    const std::vector<int32_t> answer_ids = tokenizer_->Encode(answer.Text());
    sequence.insert(sequence.end(), answer_ids.begin(), answer_ids.end());
    const nlohmann::json scores = RunReference("score", kModelDir, "--ids " + JoinIds(sequence));
    ASSERT_TRUE(scores.is_object());
    for (size_t position = PromptIds(question).size(); position < sequence.size(); ++position) {
      const double gap =
          scores["max"][position - 1].get<double>() - scores["next"][position - 1].get<double>();
      widest = std::max(widest, gap);
    }
  }
  std::printf(
      "int8: %zu of %zu answer tokens equal the reference's before the first difference; "
      "widest gap to the reference's best logit along the engine's answers %.4f\n",
      same, total, widest);
  EXPECT_LE(widest, 0.5);
}

// The validation text's first bytes, in windows of half the cache that overlap by a quarter.
constexpr int32_t kScoredBytes = 40000;
constexpr int32_t kWindow = 256;
constexpr int32_t kStride = 192;

class TrainedModelPerplexity : public TrainedModel {
 protected:
  void SetUp() override {
    TrainedModel::SetUp();
    std::filesystem::create_directories(work_.path() / "work");
    in_work_ = std::make_unique<WorkingDirectory>(work_.path() / "work");
    text_ = ReadFile(std::filesystem::path(TORV_TRAINING_DATA_DIR) / "validation.txt");
    ASSERT_GT(text_.size(), static_cast<size_t>(kScoredBytes));
  }
  void TearDown() override {
    TrainedModel::TearDown();
    in_work_.reset();
  }

  // The mean negative log-likelihood torv_ppl reports for the pack.
  double EngineNll(const std::string& pack, const std::string& name) {
    Open(pack);
    PplOptions options = Windows(kWindow, kStride, kScoredBytes);
    options.testcase = name;
    Answer answer;
    EXPECT_EQ(ScoreText(handle_, text_, options, answer), 0);
    const nlohmann::json result = ReadPplResult(options);
    EXPECT_TRUE(result.is_object()) << name;
    return result.is_object() ? result["Average Negative Log-Likelihood"].get<double>() : NAN;
  }

  TempDir work_;
  std::unique_ptr<WorkingDirectory> in_work_;
  std::string text_;
};

TEST_F(TrainedModelPerplexity, EqualsTheReferencesAndIsFarBelowAnUntrainedModels) {
  const std::vector<int32_t> ids = tokenizer_->Encode(text_.substr(0, kScoredBytes));
  const nlohmann::json reference = ReferencePerplexity(kModelDir, ids, kWindow, kStride);
  ASSERT_TRUE(reference.is_object());
  const double reference_nll = reference["float"]["nll"].get<double>();

  const double float32_nll = EngineNll(packs_->at("float32"), "float32");
  const double int8_nll = EngineNll(packs_->at("int8"), "int8");

  // An untrained model of the same shape and vocabulary.
  const std::string random_pack = dir_->Path("random.zrm");
  const CommandResult packed = RunCommand(
      std::string(TORV_PACK_TOOL) +
      " --quiet --random --seed 1 --hidden 288 --layers 6 --heads 6 --kv-heads 2 --ffn 768 "
      "--vocab 4096 --tied --weights float32 --chunk " +
      std::to_string(kChunk) + " --cache " + std::to_string(kCache) + " --output " +
      ShellQuote(random_pack) + " 2>&1");
  ASSERT_EQ(packed.exit_code, 0) << packed.out;
  const double random_nll = EngineNll(random_pack, "random");

  std::printf(
      "perplexity of %zu validation tokens: reference %.4f, float32 pack %.4f, int8 pack "
      "%.4f, untrained model %.1f\n",
      ids.size(), std::exp(reference_nll), std::exp(float32_nll), std::exp(int8_nll),
      std::exp(random_nll));
  // float32 arithmetic against float64 on the same float16 weights.
  EXPECT_NEAR(float32_nll, reference_nll, 1e-4);
  // int8 rows move each logit a little; the mean moves by far less than the model's gain.
  EXPECT_NEAR(int8_nll, reference_nll, 0.01);
  EXPECT_GT(random_nll, reference_nll + 3.0);
}

}  // namespace
}  // namespace torv::testing
