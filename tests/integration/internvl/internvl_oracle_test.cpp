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

class InternVlOracleTest : public InternVlBundleSuite {
 protected:
  // The pieces the reference's tokens stream as.
  static std::vector<std::string> ReferencePieces(const cv::Mat& picture,
                                                  const std::string& question) {
    const std::vector<int32_t> tokens =
        ReferenceImageAnswer(*dir_, *bundle_, picture, question, static_cast<int>(kSteps));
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
  std::string text;
  for (const std::string& piece : answer.pieces) text += piece;
  EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      << text;
  ASSERT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
  EXPECT_GT(answer.performance.vit_cost_ms, 0.0);
}

}  // namespace
}  // namespace torv::testing
