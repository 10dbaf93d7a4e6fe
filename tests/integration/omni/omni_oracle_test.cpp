// Conversations through torv_omni on a random bundle against the NumPy reference of the whole
// sequence (omni_reference.py): the reference renders the same prompt by hand, looks up the same
// embeddings, scatters the reference vision encoder's rows over the picture's placeholders, builds
// the three-axis positions and runs the decoder over the whole sequence, greedily. The engine's
// answer is the reference's, token for token, also for a conversation that follows another.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lm_model/omni_model/omni_model.h"
#include "omni_engine.h"
#include "support/npy.h"
#include "support/omni_image_reference.h"
#include "support/omni_reference.h"
#include "support/qwen_engine.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

constexpr size_t kSteps = 8;
// The engine's logits differ from the reference's by up to 0.006 here (int16 inputs and logits,
// float16 caches); all axes' positions on the time axis alone move them by 0.13.
constexpr double kLogitTolerance = 0.02;
constexpr const char* kDefaultSystem =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
constexpr const char* kAnswerOpening = "<|im_start|>assistant\n";

// One conversation: its file's messages, the prompt the bundle's template renders for them, and
// whether its picture's block goes before the answer's opening (with a user turn of its own when
// the user wrote no text).
struct OracleCase {
  const char* name;
  Json messages;
  std::string prompt;
  bool picture = false;
  bool user_turn_opened = false;
};

class OmniOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bundle_ = new OmniBundle(BuildOmniBundle(*dir_));
    cv::Mat picture(360, 480, CV_8UC3);
    cv::RNG(11).fill(picture, cv::RNG::UNIFORM, 0, 256);
    picture_ = new std::string(dir_->Path("noise.png"));
    cv::imwrite(*picture_, picture);
    std::string failure;
    const std::string block = OmniImageReferenceBlock(*dir_, *picture_, failure);
    EXPECT_TRUE(failure.empty()) << failure;
    rows_ = new std::string(dir_->Path("rows.npy"));
    EXPECT_TRUE(!block.empty() && ReferenceOmniVisionRows(*bundle_, block, *rows_));
  }
  static void TearDownTestSuite() {
    delete rows_;
    delete picture_;
    delete bundle_;
    delete dir_;
  }

  // The ids of the case's prompt with the picture's block, built by hand.
  static std::vector<int32_t> PromptIds(const torv_components::Tokenizer& tokenizer,
                                        const OracleCase& c) {
    std::vector<int32_t> ids = tokenizer.Encode(c.prompt);
    if (c.picture) {
      std::vector<int32_t> block;
      if (c.user_turn_opened) block = tokenizer.Encode("<|im_end|>\n<|im_start|>user\n");
      block.push_back(151652);
      block.insert(block.end(), 256, kOmniImagePad);
      block.push_back(151653);
      ids.insert(ids.end() - 5, block.begin(), block.end());
    }
    return ids;
  }

  // The reference's pieces of the case's answer; with logits_npy, its float logits of each step.
  static std::vector<std::string> ReferencePieces(const OracleCase& c,
                                                  const std::string& logits_npy = "") {
    const auto tokenizer = torv_components::Tokenizer::Create(bundle_->resources);
    EXPECT_NE(tokenizer, nullptr);
    if (tokenizer == nullptr) return {};
    const OmniReferenceAnswer answer =
        ReferenceOmniAnswer(*bundle_, PromptIds(*tokenizer, c), static_cast<int>(kSteps),
                            c.picture ? *rows_ : std::string(), kOmniImageGrid, logits_npy);
    EXPECT_EQ(answer.tokens.size(), kSteps) << c.name;
    return StreamedPieces(*tokenizer, answer.tokens);
  }

  static std::vector<OracleCase> Cases() {
    const Json system = Message("system", Json::array({TextItem("Be brief.")}));
    const Json question = Message("user", Json::array({TextItem("Hello, who are you?")}));
    const Json picture_question =
        Message("user", Json::array({ImageItem(*picture_), TextItem("Describe it.")}));
    const Json picture_alone = Message("user", Json::array({ImageItem(*picture_)}));
    const std::string user = "<|im_start|>user\n";
    return {
        {"text", Json::array({system, question}),
         "<|im_start|>system\nBe brief.<|im_end|>\n" + user + "Hello, who are you?<|im_end|>\n" +
             kAnswerOpening},
        {"picture and question", Json::array({picture_question}),
         std::string(kDefaultSystem) + user + "Describe it.<|im_end|>\n" + kAnswerOpening, true},
        {"picture alone", Json::array({picture_alone}),
         std::string(kDefaultSystem) + kAnswerOpening, true, true},
    };
  }

  inline static TempDir* dir_ = nullptr;
  inline static OmniBundle* bundle_ = nullptr;
  inline static std::string* picture_ = nullptr;
  inline static std::string* rows_ = nullptr;
};

TEST_F(OmniOracleTest, AnswersAreTheReferencesOneAfterAnother) {
  ASSERT_FALSE(HasFailure());
  torv_handle_t handle = OpenOmni(*bundle_);
  ASSERT_NE(handle, nullptr);
  const std::vector<OracleCase> cases = Cases();
  std::vector<std::vector<std::string>> references;
  for (const OracleCase& c : cases) references.push_back(ReferencePieces(c));
  EXPECT_NE(references[0], references[1]) << "the picture changes nothing";
  // Each conversation on the handle that answered the ones before it.
  for (const size_t i : {1, 0, 2, 0}) {
    const std::string file = WriteConversation(*dir_, "oracle.json", cases[i].messages);
    const OmniRun run = RunOmni(handle, file, kSteps);
    EXPECT_EQ(run.rc, 0) << cases[i].name;
    EXPECT_EQ(run.answer.pieces, references[i]) << cases[i].name;
  }
  torv_destroy(&handle);
}

// The model itself, step by step: the prompt's ids are those built by hand, and every step's
// logits are the reference's within the rounding of the int16 inputs, the float16 caches and the
// int16 logits, far below what a misplaced position, mask or row would change.
TEST_F(OmniOracleTest, LogitsOfEveryStepAreTheReferences) {
  ASSERT_FALSE(HasFailure());
  lm_model::OmniModel model;
  ASSERT_EQ(model.Init(OmniModelParams(*bundle_)), 0);
  const auto tokenizer = torv_components::Tokenizer::Create(bundle_->resources);
  ASSERT_NE(tokenizer, nullptr);
  for (const OracleCase& c : Cases()) {
    const std::string logits_npy = dir_->Path("logits.npy");
    ReferencePieces(c, logits_npy);
    const NpyArray reference = ReadNpy(logits_npy);
    ASSERT_EQ(reference.shape.size(), 2u) << c.name;
    const int64_t vocab = reference.shape[1];

    lm_model::LmInput input;
    input.conversation_path_ = WriteConversation(*dir_, "model.json", c.messages);
    ASSERT_EQ(model.DoOmniProcess(input), 0) << c.name;
    EXPECT_EQ(model.input_ids(), PromptIds(*tokenizer, c)) << c.name;
    double largest_difference = 0.0;
    double largest_logit = 0.0;
    for (size_t step = 0; step < kSteps; ++step) {
      std::string text;
      ASSERT_EQ(step == 0 ? model.DoPrefill(input, text) : model.DoDecode(input, text), 0);
      const lm_model::LogitsView view = model.GetLogitsPtr(0);
      ASSERT_EQ(view.count, static_cast<uint64_t>(vocab)) << c.name;
      const auto* logits = static_cast<const int16_t*>(view.data);
      for (int64_t v = 0; v < vocab; ++v) {
        const double expected = reference.values[step * vocab + v];
        largest_difference =
            std::max(largest_difference, std::abs(logits[v] * model.logits_scale() - expected));
        largest_logit = std::max(largest_logit, std::abs(expected));
      }
    }
    ASSERT_EQ(model.Reset(), 0);
    EXPECT_LT(largest_difference, kLogitTolerance) << c.name << ": logits up to " << largest_logit;
  }
}

}  // namespace
}  // namespace torv::testing
