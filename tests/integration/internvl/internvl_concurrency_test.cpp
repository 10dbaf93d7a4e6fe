// Four image requests of one call run at once on the four instances (one thread each, each with
// its vision worker, all sharing one embedding table): each answers as it does alone. The thread
// sanitizer build runs it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internvl_engine.h"
#include "internvl_reference.h"
#include "support/qwen_engine.h"

namespace torv::testing {
namespace {

constexpr size_t kSteps = 6;

using InternVlConcurrencyTest = InternVlBundleSuite;

TEST_F(InternVlConcurrencyTest, FourRequestsAtOnceEachAnswerAsAlone) {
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
  together.stop_after = kSteps;
  together.requests = 4;
  together.handle = handle;
  std::vector<ImageRequest> requests;
  requests.reserve(4);
  for (int i = 0; i < 4; ++i) requests.emplace_back(i, paths[i], questions[i]);
  std::vector<torv_request_s> batch;
  for (auto& request : requests) {
    request.request.clear_history = true;
    batch.push_back(request.request);
  }
  // torv_abort stops all four: it waits until each has its kSteps pieces.
  torv_input_s input{4, batch.data()};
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
