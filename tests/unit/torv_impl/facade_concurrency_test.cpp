// Requests side by side and the asynchronous road: which instance and core each request gets,
// waiting for the previous asynchronous request, and the lifetime of the copied input.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "support/engine_harness.h"
#include "support/log_capture.h"
#include "support/sync_points.h"

namespace torv::testing {
namespace {

TEST(FacadeConcurrency, FourRequestsRunTogetherOnInstancesZeroToThreeAndCoresZeroToThree) {
  // A meeting point for four parties. met reaches 4 only if ArriveAndWait returns true in all four
  // prefill hooks, and the test reads that as the four prefills having run together.
  Rendezvous all_four(4);
  std::atomic<int> met{0};
  // The factory builds one script per model instance from the instance index. Here every instance
  // answers the single piece x.
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.pieces = {"x"};
    script.on_prefill = [&](const lm_model::LmInput&) {
      if (all_four.ArriveAndWait()) ++met;
    };
    return script;
  });
  Engine engine(TORV_MODEL_INTERNVL);
  ASSERT_EQ(engine.init_rc(), 0);
  CallbackRecorder recorder;
  std::vector<torv_request_s> requests;
  for (int32_t i = 0; i < 4; ++i) requests.push_back(PromptRequest(i, "hi"));
  const torv_input_s input{4, requests.data()};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);

  // If this fails, at least one prefill did not meet the others at the rendezvous.
  EXPECT_EQ(met.load(), 4) << "the four prefills did not run at the same time";
  for (int32_t i = 0; i < 4; ++i) {
    // Model i must have seen exactly one prefill, which shows that request i was run on instance
    // i.
    const auto inputs = factory.Model(static_cast<size_t>(i))->PrefillInputs();
    ASSERT_EQ(inputs.size(), 1u) << i;
    // Request i is expected on backend i + 2. The same value is also written back into the
    // caller's request struct.
    EXPECT_EQ(inputs[0].infer_param_.backends,
              std::vector<utils::InferBackend>{static_cast<utils::InferBackend>(i + 2)});
    EXPECT_EQ(requests[static_cast<size_t>(i)].backend, i + 2) << "written back to the caller";
    EXPECT_EQ(recorder.Trace(i), "S:first R:x F:") << i;
  }
}

TEST(FacadeConcurrency, OneFailingRequestDoesNotStopTheOthers) {
  FakeModelFactory factory([](int index) {
    FakeScript script;
    script.pieces = {"x"};
    // Only instance 1 fails its prefill. The other instances answer normally.
    script.prefill_rc = index == 1 ? -1 : 0;
    return script;
  });
  Engine engine(TORV_MODEL_INTERNVL);
  CallbackRecorder recorder;
  std::vector<torv_request_s> requests;
  for (int32_t i = 0; i < 3; ++i) requests.push_back(PromptRequest(i, "hi"));
  const torv_input_s input{3, requests.data()};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.Trace(0), "S:first R:x F:");
  // The failing request gets a single ERROR with no START, while requests 0 and 2 still finish
  // their answers.
  EXPECT_EQ(recorder.Trace(1), "E:");
  EXPECT_EQ(recorder.Trace(2), "S:first R:x F:");
}

TEST(FacadeConcurrency, SecondAsyncRequestWaitsForTheFirst) {
  Gate first_may_finish;
  std::atomic<int> prefills{0};
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.pieces = {"x"};
    script.on_prefill = [&](const lm_model::LmInput&) {
      // The post-increment means only the first prefill blocks on the gate. The second request's
      // prefill runs straight through.
      if (prefills++ == 0) first_may_finish.Wait();
    };
    return script;
  });
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder first;
  CallbackRecorder second;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  // This returns 0 while the first request is still parked inside its prefill hook.
  ASSERT_EQ(torv_infer_async(engine.handle(), &input, &first), 0);

  auto second_call = std::async(std::launch::async,
                                [&] { return torv_infer_async(engine.handle(), &input, &second); });
  // A timeout here means the second asynchronous call is still blocked behind the first request,
  // which cannot finish until the gate opens.
  EXPECT_EQ(second_call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the second asynchronous call returned while the first request was still running";
  first_may_finish.Open();
  // Once the first request is let through, the second call returns 0.
  EXPECT_EQ(second_call.get(), 0);
  // The first request had finished completely before the second call returned.
  EXPECT_EQ(first.Trace(0), "S:first R:x F:");
  // Destroy waits for the second asynchronous request, as the last test in this file checks, so
  // the trace read next is complete.
  ASSERT_EQ(torv_destroy(engine.handle_ptr()), 0);
  EXPECT_EQ(second.Trace(0), "S:first R:x F:");
}

TEST(FacadeConcurrency, AsyncRequestOwnsCopiesOfStringsAndImages) {
  Gate caller_freed;
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.on_prefill = [&](const lm_model::LmInput&) { caller_freed.Wait(); };
    return script;
  });
  Engine engine(TORV_MODEL_DEEPSEEK);
  CallbackRecorder recorder;

  // Every string lives on the heap, so the caller can overwrite and free it while the request is
  // still waiting in its prefill hook.
  auto prompt = std::make_unique<std::string>("tell me a story");
  auto system = std::make_unique<std::string>("be brief");
  auto templ = std::make_unique<std::string>("{{ messages }}");
  auto request = std::make_unique<torv_request_s>(PromptRequest(0, prompt->c_str()));
  request->system_prompt = system->c_str();
  request->chat_template = templ->c_str();
  auto input = std::make_unique<torv_input_s>(torv_input_s{1, request.get()});
  ASSERT_EQ(torv_infer_async(engine.handle(), input.get(), &recorder), 0);

  // The caller lets go of everything before the request runs.
  std::memset(prompt->data(), 'X', prompt->size());
  // The prompt was overwritten with X bytes just above. If the engine had kept the caller's
  // pointer, the check below would see X bytes instead of the text.
  prompt.reset();
  system.reset();
  templ.reset();
  input.reset();
  request.reset();
  // Only now may the prefill hook go on, after every caller-owned object has been freed.
  caller_freed.Open();
  ASSERT_EQ(torv_destroy(engine.handle_ptr()), 0);

  const auto inputs = factory.Model(0)->PrefillInputs();
  ASSERT_EQ(inputs.size(), 1u);
  // torv_input_ points at the engine's own copy of the batch. Its strings must match what the
  // caller passed before freeing them.
  const auto& shared = inputs[0].llm_input_.torv_input_;
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->request_num, 1);
  EXPECT_STREQ(shared->requests[0].prompt, "tell me a story");
  EXPECT_STREQ(shared->requests[0].system_prompt, "be brief");
  EXPECT_STREQ(shared->requests[0].chat_template, "{{ messages }}");
  // The script has no pieces, so the answer is START then FINISH.
  EXPECT_EQ(recorder.Trace(0), "S:first F:");
}

TEST(FacadeConcurrency, AsyncImageRequestKeepsItsPictureBytes) {
  Gate caller_freed;
  std::vector<uint8_t> seen_bytes;
  std::string seen_path;
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.on_prefill = [&](const lm_model::LmInput& in) {
      caller_freed.Wait();
      const torv_image_s& image = in.llm_input_.torv_input_->requests[0].images[0];
      seen_path = image.images_path;
      // The hook copies width * height * 3 bytes from the engine's copy. For this 3 x 2 picture,
      // that is 18 bytes.
      seen_bytes.assign(image.images, image.images + image.width * image.height * 3);
    };
    return script;
  });
  Engine engine(TORV_MODEL_INTERNVL);
  CallbackRecorder recorder;
  // The path is empty, so the picture is given by its bytes.
  auto path = std::make_unique<std::string>("");
  auto pixels = std::make_unique<std::vector<uint8_t>>(3 * 2 * 3);
  // The bytes are filled with 0 to 17, so any change in the copied bytes shows up as a different
  // sequence.
  for (size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> expected = *pixels;
  auto image = std::make_unique<torv_image_s>(torv_image_s{path->c_str(), pixels->data(), 3, 2, 0});
  torv_request_s request = PromptRequest(0, "what?");
  request.input_type = TORV_INPUT_IMAGE;
  request.images = image.get();
  request.count = 1;
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer_async(engine.handle(), &input, &recorder), 0);
  // If the engine read the caller's buffer instead of its own copy, this 0xEE fill would show up
  // in seen_bytes.
  pixels->assign(pixels->size(), 0xEE);
  pixels.reset();
  image.reset();
  path.reset();
  caller_freed.Open();
  ASSERT_EQ(torv_destroy(engine.handle_ptr()), 0);
  EXPECT_EQ(seen_bytes, expected);
  // The empty path arrives as an empty string, copied like the bytes.
  EXPECT_EQ(seen_path, "");
  EXPECT_EQ(recorder.Trace(0), "S:first F:");
}

TEST(FacadeConcurrency, DestroyWaitsForTheAsyncRequest) {
  Gate may_finish;
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.pieces = {"a", "b"};
    script.on_prefill = [&](const lm_model::LmInput&) { may_finish.Wait(); };
    return script;
  });
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer_async(engine.handle(), &input, &recorder), 0);
  // torv_destroy runs on its own thread, so the test can see that it is still blocked while
  // prefill waits on the gate.
  auto destroy = std::async(std::launch::async, [&] { return torv_destroy(engine.handle_ptr()); });
  EXPECT_EQ(destroy.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  may_finish.Open();
  EXPECT_EQ(destroy.get(), 0);
  EXPECT_EQ(recorder.Trace(0), "S:first R:a R:b F:");
  // Destroy lets the pending request deliver both pieces and FINISH. Reset is the last call the
  // model receives.
  EXPECT_EQ(factory.Model(0)->Calls().back(), "Reset");
}

}  // namespace
}  // namespace torv::testing
