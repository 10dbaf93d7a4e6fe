// The generation road: what each model type receives, the callback sequence, and rejections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "support/engine_harness.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

FakeScript Answer(std::vector<std::string> pieces) {
  FakeScript script;
  script.pieces = std::move(pieces);
  return script;
}

TEST(FacadeInfer, ModelThatOverridesNothingGivesEmptyStartThenFinish) {
  // The factory is replaced with one that creates the bare base class, to see what the facade does
  // when no model method is overridden. It is set back to nullptr after the engine's scope, so
  // later tests get the normal factory.
  lm_model::LmModelFactory::SetCreatorForTesting(
      [](lm_model::LmModelType) { return std::make_shared<lm_model::LmModelBase>(); });
  {
    Engine engine(TORV_MODEL_QWEN);
    ASSERT_EQ(engine.init_rc(), 0);
    CallbackRecorder recorder;
    torv_request_s request = PromptRequest(0, "hi");
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
    // START carries an empty text and is followed directly by FINISH, with no RUNNING event.
    EXPECT_EQ(recorder.Trace(0), "S: F:");
  }
  lm_model::LmModelFactory::SetCreatorForTesting(nullptr);
}

TEST(FacadeInfer, AnswerStreamsStartRunningFinishWithIdAndUserdata) {
  FakeModelFactory factory(Answer({"a", "b", "c"}));
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  // Each trace entry is a state letter followed by the event's text. The START text is first in
  // every fake answer in these files.
  EXPECT_EQ(recorder.Trace(0), "S:first R:a R:b R:c F:");
  const auto events = recorder.Events();
  for (const auto& event : events) {
    EXPECT_EQ(event.request_id, 0);
    // Every event carries request 0 and the userdata pointer that was passed to torv_infer.
    EXPECT_EQ(event.userdata, &recorder);
    EXPECT_NE(event.thread, std::this_thread::get_id());  // a worker thread of the call
  }
  // Three pieces give a decode_token_num of 4, so this figure is not the piece count. The START
  // event still reports 0.
  EXPECT_EQ(events.back().performance.decode_token_num, 4);
  EXPECT_EQ(events.back().performance.prefill_token_num, FakeModel::kPrefillTokens);
  EXPECT_EQ(events.front().performance.decode_token_num, 0);
}

// The last bytes of a character that the model's stream held back come with the end step; they
// belong to the answer and reach the application before FINISH.
TEST(FacadeInfer, TextHeldBackUntilTheEndIsStreamedBeforeFinish) {
  FakeScript script = Answer({"a", "b"});
  // Three bytes that the fake stream releases only at its end step. They must arrive as one more
  // RUNNING event before FINISH.
  script.held_back = "\xE4\xBD\xA0";
  FakeModelFactory factory(script);
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.Trace(0), "S:first R:a R:b R:\xE4\xBD\xA0 F:");
}

TEST(FacadeInfer, PromptReachesEachModelTypeAsItsTemplateSays) {
  // QWEN wraps the prompt in this system block and in user and assistant turns. INTERNLM and
  // INTERNVL pass hi unchanged, and DEEPSEEK gets an empty prompt.
  const std::string chatml_system = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
  struct Case {
    torv_model_type_e type;
    // The expected llm_input_.type_ is 1 for three of the types and 4 for DEEPSEEK.
    int32_t llm_type;
    std::string prompt;
    // True when the model receives a pointer to the caller's batch instead of only a built prompt
    // string.
    bool shares_input;
    // The expected LmInput type_ is 1 only for INTERNVL, the image-capable model.
    int32_t input_kind;
  };
  const std::vector<Case> cases = {
      {TORV_MODEL_QWEN, 1,
       chatml_system + "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", false, 0},
      {TORV_MODEL_INTERNLM, 1, "hi", false, 0},
      {TORV_MODEL_DEEPSEEK, 4, "", true, 0},
      {TORV_MODEL_INTERNVL, 1, "hi", false, 1},
  };
  // Each case gets a fresh factory and engine, so Model(0) is that case's only instance.
  for (const auto& c : cases) {
    FakeModelFactory factory;
    Engine engine(c.type);
    CallbackRecorder recorder;
    torv_request_s request = PromptRequest(0, "hi");
    const torv_input_s input{1, &request};
    ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
    const auto inputs = factory.Model(0)->PrefillInputs();
    ASSERT_EQ(inputs.size(), 1u) << c.type;
    EXPECT_EQ(inputs[0].type_, c.input_kind) << c.type;
    EXPECT_EQ(inputs[0].llm_input_.type_, c.llm_type) << c.type;
    EXPECT_EQ(inputs[0].llm_input_.prompt_, c.prompt) << c.type;
    EXPECT_EQ(inputs[0].llm_input_.torv_input_ != nullptr, c.shares_input) << c.type;
    if (c.shares_input) {
      // The blocking call passes the caller's own request array, not a copy, unlike the
      // asynchronous call tested in the concurrency file.
      EXPECT_EQ(inputs[0].llm_input_.torv_input_->requests, &request);
    }
  }
}

TEST(FacadeInfer, RequestSchedulingReachesPrefillAndDecode) {
  FakeModelFactory factory(Answer({"a"}));
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  // CORE2 and HIGH priority at level 3 must reach the prefill input and both decode inputs in the
  // same form.
  request.backend = TORV_BACKEND_CORE2;
  request.priority = {TORV_PRIORITY_HIGH, 3};
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  const auto prefill = factory.Model(0)->PrefillInputs();
  const auto decode = factory.Model(0)->DecodeInputs();
  ASSERT_EQ(prefill.size(), 1u);
  // A one-piece answer still takes two decode calls.
  ASSERT_EQ(decode.size(), 2u);
  for (const auto& lm_input : {prefill[0], decode[0], decode[1]}) {
    EXPECT_EQ(lm_input.infer_param_.backends,
              std::vector<utils::InferBackend>{utils::kBackendCore2});
    EXPECT_EQ(lm_input.infer_param_.priority, 254);
    EXPECT_EQ(lm_input.infer_param_.sched_device, 0);
    EXPECT_EQ(lm_input.infer_param_.sched_id, 0);
  }
  // Decode inputs carry no request: the model continues its own conversation.
  EXPECT_EQ(decode[0].type_, 0);
  EXPECT_EQ(decode[0].llm_input_.torv_input_, nullptr);
  EXPECT_TRUE(decode[0].llm_input_.prompt_.empty());
}

TEST(FacadeInfer, ClearHistoryResetsBeforePrefill) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  // The same request struct is sent a second time, now with clear_history set.
  request.clear_history = true;
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  // Reset appears before the second DoPrefill and not before the first, because only the second
  // request asks for it.
  const std::vector<std::string> expected = {"Init(LmParams)", "DoPrefill", "Reset", "DoPrefill"};
  EXPECT_EQ(factory.Model(0)->Calls(), expected);
}

TEST(FacadeInfer, FailuresEndTheRequestWithExactlyOneError) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string trace;
    std::vector<std::string> messages;
  };
  FakeScript prefill_fails;
  // The fields prefill_rc, prefill_throws and fail_decode_at each make exactly one step of the
  // fake model fail.
  prefill_fails.prefill_rc = -1;
  FakeScript prefill_throws;
  prefill_throws.prefill_throws = true;
  FakeScript decode_fails = Answer({"a", "b"});
  // Decode 1 fails after decode 0 has delivered a. The trace therefore has START and a before the
  // ERROR.
  decode_fails.fail_decode_at = 1;
  const std::vector<Case> cases = {
      {"prefill fails", prefill_fails, "E:", {"Failed to DoPrefill", "Failed to TorvInferPrefill"}},
      {"prefill throws",
       prefill_throws,
       "E:",
       {"DoPrefill raised: prefill exploded", "Failed to DoPrefill"}},
      {"decode fails",
       decode_fails,
       "S:first R:a E:",
       {"Failed to DoDecode", "Failed to TorvInferDecode"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeModelFactory factory(c.script);
    Engine engine(TORV_MODEL_QWEN);
    CallbackRecorder recorder;
    torv_request_s request = PromptRequest(0, "hi");
    const torv_input_s input{1, &request};
    // torv_infer still returns 0. A failure inside a request is reported through its callback, not
    // through the return code.
    EXPECT_EQ(torv_infer(engine.handle(), &input, &recorder), 0) << c.name;
    EXPECT_EQ(recorder.Trace(0), c.trace) << c.name;
    for (const auto& message : c.messages) {
      // Both messages, from the failing model step and from the facade step above it, must be
      // logged under TorvImpl at level 4.
      EXPECT_TRUE(log.Has(message, "TorvImpl", 4)) << c.name << ": " << message << "\n"
                                                   << log.Dump();
    }
  }
}

// Batches the engine cannot serve are refused before any thread starts: return 1, no callback.
TEST(FacadeInfer, UnservableBatchesAreRefusedUpFront) {
  struct Case {
    const char* name;
    torv_model_type_e type;
    // Turns a valid one-request batch into the bad one. It may edit both the input and the request
    // vector behind it.
    std::function<void(torv_input_s&, std::vector<torv_request_s>&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"five requests", TORV_MODEL_INTERNVL,
       [](torv_input_s& in, std::vector<torv_request_s>&) { in.request_num = 5; },
       "Now pelko only support request_num less than or equal to 4!"},
      {"negative count", TORV_MODEL_QWEN,
       [](torv_input_s& in, std::vector<torv_request_s>&) { in.request_num = -1; },
       "torv_infer: request_num -1 is negative"},
      {"null requests", TORV_MODEL_QWEN,
       [](torv_input_s& in, std::vector<torv_request_s>&) { in.requests = nullptr; },
       "torv_infer: requests is nullptr for request_num 1"},
      {"id not its position", TORV_MODEL_INTERNVL,
       [](torv_input_s& in, std::vector<torv_request_s>& r) {
         // Two requests where the second also claims id 0. The message shows that an id must equal
         // its position.
         in.request_num = 2;
         r[1].request_id = 0;
       },
       "torv_infer: request 1 carries request_id 0, it must carry 1"},
      {"id beyond instances", TORV_MODEL_QWEN,
       [](torv_input_s& in, std::vector<torv_request_s>&) { in.request_num = 2; },
       "torv_infer: request_id 1 is beyond the 1 model instance(s)"},
      {"null prompt", TORV_MODEL_QWEN,
       [](torv_input_s&, std::vector<torv_request_s>& r) { r[0].prompt = nullptr; },
       "torv_infer: request 0 has no prompt"},
      {"image without images", TORV_MODEL_INTERNVL,
       [](torv_input_s&, std::vector<torv_request_s>& r) {
         r[0].input_type = TORV_INPUT_IMAGE;
         // The request is marked as an image request with a count of 1, but its images pointer is
         // left unset.
         r[0].count = 1;
       },
       "torv_infer: image request 0 needs a prompt and an image (count 1)"},
      {"image on a text model", TORV_MODEL_QWEN,
       [](torv_input_s&, std::vector<torv_request_s>& r) { r[0].input_type = TORV_INPUT_IMAGE; },
       "torv_infer: request 0 is an image request, which only the internvl model serves, not the "
       "qwen model"},
      // No model serves token ids; accepted, such a request would never be called back.
      {"token ids", TORV_MODEL_QWEN,
       [](torv_input_s&, std::vector<torv_request_s>& r) {
         // Declared static, so the pointer stays valid after the lambda returns and the input
         // still points at it.
         static const int32_t ids[2] = {1, 2};
         r[0].input_type = TORV_INPUT_TOKEN_IDS;
         r[0].token_ids = ids;
         r[0].count = 2;
       },
       "torv_infer: request 0 gives token ids, which no model serves; send a prompt"},
      {"unknown input type", TORV_MODEL_QWEN,
       [](torv_input_s&, std::vector<torv_request_s>& r) { r[0].input_type = 99; },
       "torv_infer: request 0 has input_type 99, which is none of TORV_INPUT_PROMPT and "
       "TORV_INPUT_IMAGE"},
      {"unknown type behind a good request", TORV_MODEL_INTERNVL,
       [](torv_input_s& in, std::vector<torv_request_s>& r) {
         in.request_num = 2;
         // Request 0 stays valid, so a bad input_type further along the batch must still refuse
         // the whole batch.
         r[1].input_type = -3;
       },
       "torv_infer: request 1 has input_type -3, which is none of TORV_INPUT_PROMPT and "
       "TORV_INPUT_IMAGE"},
      {"omni engine", TORV_MODEL_OMNI, [](torv_input_s&, std::vector<torv_request_s>&) {},
       "torv_infer is not served by the omni model, use torv_omni"},
  };
  for (const auto& c : cases) {
    FakeModelFactory factory;
    Engine engine(c.type);
    ASSERT_EQ(engine.init_rc(), 0);
    std::vector<torv_request_s> requests;
    // Five valid requests are built so the five-request case has real structs behind its pointer.
    // The input starts with only the first one.
    for (int32_t i = 0; i < 5; ++i) requests.push_back(PromptRequest(i, "hi"));
    torv_input_s input{1, requests.data()};
    c.spoil(input, requests);
    CallbackRecorder recorder;
    // The blocking and the asynchronous call must each refuse with 1 and log the case's message.
    for (auto* submit : {&torv_infer, &torv_infer_async}) {
      LogCapture log;
      EXPECT_EQ(submit(engine.handle(), &input, &recorder), 1) << c.name;
      EXPECT_TRUE(log.Has(c.message, "TorvImpl", 4)) << c.name << "\n" << log.Dump();
    }
    // Neither call may produce any callback.
    EXPECT_TRUE(recorder.Events().empty()) << c.name;
    // No instance the engine created may have received a prefill.
    for (size_t i = 0; i < factory.Created(); ++i) {
      EXPECT_EQ(factory.Model(i)->PrefillInputs().size(), 0u) << c.name;
    }
  }
  LogCapture log;
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_QWEN);
  // A null input is refused with 1 and is logged as such.
  EXPECT_EQ(torv_infer(engine.handle(), nullptr, nullptr), 1);
  EXPECT_TRUE(log.Has("torv_infer: input is nullptr"));
}

TEST(FacadeInfer, ZeroRequestsRunNothing) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  // Zero requests with a null array is accepted. It returns 0, makes no callback, and the model
  // sees only its Init.
  const torv_input_s input{0, nullptr};
  EXPECT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(factory.Model(0)->Calls(), std::vector<std::string>{"Init(LmParams)"});
}

TEST(FacadeInfer, DeepSeekMayCarryOnlyASystemPrompt) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_DEEPSEEK);
  CallbackRecorder recorder;
  // DEEPSEEK accepts a null prompt when a system prompt is given, whereas the refusal cases above
  // show QWEN refusing a null prompt.
  torv_request_s request = PromptRequest(0, nullptr);
  request.system_prompt = "be brief";
  const torv_input_s input{1, &request};
  EXPECT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.Trace(0), "S:first F:");
}

TEST(FacadeInfer, NullCallbackStillRunsTheRequest) {
  FakeModelFactory factory(Answer({"a"}));
  // The engine is made with no callback, and the request must still run to its end.
  Engine engine(TORV_MODEL_QWEN, nullptr);
  ASSERT_EQ(engine.init_rc(), 0);
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  EXPECT_EQ(torv_infer(engine.handle(), &input, nullptr), 0);
  // The two decode calls of a one-piece answer show that the request ran with no callback to
  // report to.
  EXPECT_EQ(factory.Model(0)->DecodeInputs().size(), 2u);
}

class FacadeImage : public ::testing::Test {
 protected:
  // A 16 x 8 picture whose pixels are pure blue in OpenCV's BGR order.
  static cv::Mat BlueBgr() { return cv::Mat(8, 16, CV_8UC3, cv::Scalar(255, 0, 0)); }

  // Runs one INTERNVL image request and returns the picture the model received. Along the way it
  // checks that the request took the image route with the prompt and no aux text.
  cv::Mat RunImageRequest(const torv_image_s& image) {
    FakeModelFactory factory;
    Engine engine(TORV_MODEL_INTERNVL);
    CallbackRecorder recorder;
    torv_request_s request = PromptRequest(0, "what is this?");
    request.input_type = TORV_INPUT_IMAGE;
    request.images = &image;
    request.count = 1;
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
    EXPECT_EQ(recorder.Trace(0), "S:first F:");
    const auto inputs = factory.Model(0)->PrefillInputs();
    EXPECT_EQ(inputs.size(), 1u);
    // Returning early keeps inputs[0] from being read when the size check above has already
    // failed. The test then sees an empty picture.
    if (inputs.empty()) return {};
    EXPECT_EQ(inputs[0].type_, 1);
    EXPECT_EQ(inputs[0].vlm_input_.type_, 0);
    EXPECT_EQ(inputs[0].vlm_input_.prompt_, "what is this?");
    EXPECT_TRUE(inputs[0].vlm_input_.aux_text_.empty());
    EXPECT_NE(inputs[0].llm_input_.torv_input_, nullptr);
    return inputs[0].vlm_input_.image_;
  }
};

TEST_F(FacadeImage, EncodedBytesAreDecodedAndTurnedToRgb) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", BlueBgr(), png));
  // The engine takes width * height * 3 bytes: the encoded file padded to that size.
  png.resize(16 * 8 * 3, 0);
  // With a null path, the engine reads width * height * 3 = 16 * 8 * 3 = 384 bytes from the buffer
  // and decodes them as an encoded image.
  torv_image_s image{nullptr, png.data(), 16, 8, 0};
  const cv::Mat picture = RunImageRequest(image);
  ASSERT_EQ(picture.size(), cv::Size(16, 8));
  // Blue is (255, 0, 0) in BGR, so after the turn to RGB the same pixel reads (0, 0, 255).
  EXPECT_EQ(picture.at<cv::Vec3b>(3, 5), cv::Vec3b(0, 0, 255));
}

TEST_F(FacadeImage, FileIsReadAndTurnedToRgb) {
  // The process id in the file name keeps parallel test runs from sharing one file.
  const std::string path =
      ::testing::TempDir() + "/torv_blue_" + std::to_string(::getpid()) + ".png";
  ASSERT_TRUE(cv::imwrite(path, BlueBgr()));
  // Only a path is given, with null bytes and zero size, so the picture must be read from the
  // file.
  torv_image_s image{path.c_str(), nullptr, 0, 0, 0};
  const cv::Mat picture = RunImageRequest(image);
  ASSERT_EQ(picture.size(), cv::Size(16, 8));
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
}

TEST_F(FacadeImage, MissingPicturesReachTheModelEmptyWithWarnings) {
  struct Case {
    torv_image_s image;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{"/nonexistent/picture.png", nullptr, 0, 0, 0}, {"image is empty!"}},
      {{nullptr, nullptr, 4, 4, 0},
       {"image.images_path and image.images are both empty!", "image is empty!"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Either way the request still runs, and the model receives an empty picture.
    EXPECT_TRUE(RunImageRequest(c.image).empty());
    for (const auto& warning : c.warnings) {
      // These warnings are logged under TorvImpl at level 3, one below the level used for the
      // failures above.
      EXPECT_TRUE(log.Has(warning, "TorvImpl", 3)) << warning << "\n" << log.Dump();
    }
  }
}

}  // namespace
}  // namespace torv::testing
