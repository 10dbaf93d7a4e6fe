// Image questions through the C interface with a random bundle, against the references of its
// three stages (internvl_reference.h): the greedy answer is the reference's, token for token.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internvl_engine.h"
#include "internvl_reference.h"
#include "support/qwen_engine.h"

namespace torv::testing {
namespace {

// Enough steps that the answer reaches its first character of several bytes.
constexpr size_t kSteps = 10;

// Qwen's tokenizer: the fixtures below were chosen for the answers of its bundle.
class InternVlOracleTest : public InternVlBundleSuite {
 protected:
  static void SetUpTestSuite() { BuildBundle(QwenBundleOptions()); }

  // The pieces the reference's tokens stream as.
  static std::vector<std::string> ReferencePieces(
      const cv::Mat& picture, const std::string& question,
      ImageBlock place = ImageBlock::kBeforeQuestion) {
    const std::vector<int32_t> tokens =
        ReferenceImageAnswer(*dir_, *bundle_, picture, question, static_cast<int>(kSteps), place);
    EXPECT_EQ(tokens.size(), kSteps);
    auto tokenizer = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer");
    return StreamedPieces(*tokenizer, tokens);
  }
};

TEST_F(InternVlOracleTest, ImageQuestionAnswersAsTheReference) {
  ASSERT_FALSE(HasFailure());
  // Noise and this question: this bundle's greedy answer to them reaches characters of several
  // bytes within kSteps (smooth photos steer it into a loop of ASCII tokens).
  cv::Mat picture(400, 600, CV_8UC3);
  cv::RNG(1).fill(picture, cv::RNG::UNIFORM, 0, 256);
  const std::string path = WritePicture(*dir_, picture, "noise.png");
  const std::string question = "Describe it.";

  Answers answers;
  answers.stop_after = kSteps;
  torv_handle_t handle = OpenInternVl(bundle_->config_path, &Answers::Callback);
  ASSERT_NE(handle, nullptr);
  answers.handle = handle;
  ImageRequest request(0, path, question);
  torv_input_s input{1, &request.request};
  ASSERT_EQ(torv_infer(handle, &input, &answers), 0);
  torv_destroy(&handle);

  const Answer& answer = answers.by_request[0];
  EXPECT_EQ(answer.pieces, ReferencePieces(picture, question));
  // The answer holds characters of several bytes, which the stream assembles from the tokens'
  // byte pieces: a decode step that embedded a piece's text instead of its token would differ.
  const std::string text = answer.Text();
  EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      << text;
  ASSERT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
  EXPECT_GT(answer.performance.vit_cost_ms, 0.0);
}

// With pre_cache_enable the picture follows the question, and every conversation starts from the
// prefix file torv-kvcache made of the template's system part, whose tokens the prefill skips:
// the answer is the reference's over the whole prompt in that order.
TEST_F(InternVlOracleTest, PreCacheMovesThePictureAfterTheQuestion) {
  ASSERT_FALSE(HasFailure());
  const CommandResult prefix = RunCommand(
      std::string(TORV_KVCACHE_TOOL) + " --internvl " + bundle_->config_path + " --prefix '" +
      kHead2_5 + "' --output " + bundle_->dir + "head.kv 2>&1");
  ASSERT_EQ(prefix.exit_code, 0) << prefix.out;
  // The system part is longer than a chunk: the file keeps its first whole chunk.
  EXPECT_NE(prefix.out.find("head.kv: 32 of the prefix's"), std::string::npos) << prefix.out;
  const std::string config = bundle_->WriteConfig(
      {{"pre_cache_enable", true}, {"pre_cache_file_path", bundle_->dir + "head.kv"}},
      "pre_cache.json");
  cv::Mat picture(400, 600, CV_8UC3);
  cv::RNG(1).fill(picture, cv::RNG::UNIFORM, 0, 256);
  const std::string path = WritePicture(*dir_, picture, "pre_cache.png");
  const std::string question = "Describe it.";

  torv_handle_t handle = OpenInternVl(config, &Answers::Callback);
  ASSERT_NE(handle, nullptr);
  std::vector<Answer> answers;
  for (int turn = 0; turn < 2; ++turn) {  // the second starts from the prefix again
    Answers answer;
    answer.stop_after = kSteps;
    answer.handle = handle;
    ImageRequest request(0, path, question);
    request.request.clear_history = true;
    torv_input_s input{1, &request.request};
    ASSERT_EQ(torv_infer(handle, &input, &answer), 0);
    answers.push_back(answer.by_request[0]);
  }
  torv_destroy(&handle);

  const std::vector<std::string> after =
      ReferencePieces(picture, question, ImageBlock::kAfterQuestion);
  ASSERT_NE(after, ReferencePieces(picture, question)) << "the fixture must tell the orders apart";
  EXPECT_EQ(answers[0].pieces, after);
  EXPECT_EQ(answers[1].pieces, after);
}

}  // namespace
}  // namespace torv::testing
