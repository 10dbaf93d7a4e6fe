// Image questions through the C interface with a random bundle, against the references of its
// three stages (internvl_reference.h): the greedy answer is the reference's, token for token, for
// one request and for four requests on the four instances at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internvl_engine.h"
#include "internvl_reference.h"
#include "support/qwen_engine.h"

namespace torv::testing {
namespace {

constexpr size_t kSteps = 6;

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
  const cv::Mat picture = PhotoLikePicture(600, 400, 1);
  const std::string path = WritePicture(*dir_, picture, "photo.png");
  const std::string question = "What is in the picture?";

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
  ASSERT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
  EXPECT_GT(answer.performance.vit_cost_ms, 0.0);
}

TEST_F(InternVlOracleTest, FourRequestsAtOnceEachAnswerAsAlone) {
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> paths;
  std::vector<std::string> questions;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(WritePicture(*dir_, PhotoLikePicture(300 + 100 * i, 500 - 50 * i, 10 + i),
                                 "photo" + std::to_string(i) + ".png"));
    questions.push_back("Describe picture " + std::to_string(i) + ".");
  }
  torv_handle_t handle = OpenInternVl(bundle_->config_path, &Answers::Callback);
  ASSERT_NE(handle, nullptr);

  std::vector<Answer> alone;
  for (int i = 0; i < 4; ++i) {
    Answers answers;
    answers.stop_after = kSteps;
    answers.handle = handle;
    ImageRequest request(0, paths[i], questions[i]);
    request.request.clear_history = true;
    torv_input_s input{1, &request.request};
    ASSERT_EQ(torv_infer(handle, &input, &answers), 0);
    alone.push_back(answers.by_request[0]);
  }

  Answers together;
  together.stop_after = 0;
  together.handle = handle;
  std::vector<ImageRequest> requests;
  requests.reserve(4);
  for (int i = 0; i < 4; ++i) requests.emplace_back(i, paths[i], questions[i]);
  std::vector<torv_request_s> batch;
  for (auto& request : requests) {
    request.request.clear_history = true;
    batch.push_back(request.request);
  }
  // Each request stops after its own kSteps pieces: torv_abort would stop the others too.
  torv_input_s input{4, batch.data()};
  together.stop_after = 0;
  ASSERT_EQ(torv_infer(handle, &input, &together), 0);
  torv_destroy(&handle);

  for (int i = 0; i < 4; ++i) {
    const Answer& answer = together.by_request[i];
    ASSERT_GE(answer.pieces.size(), kSteps) << "request " << i;
    const std::vector<std::string> first(answer.pieces.begin(), answer.pieces.begin() + kSteps);
    EXPECT_EQ(first, alone[i].pieces) << "request " << i;
    EXPECT_EQ(batch[i].backend, TORV_BACKEND_CORE0 + i) << "request " << i;
  }
}

}  // namespace
}  // namespace torv::testing
