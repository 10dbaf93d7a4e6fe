// The exported shells: defaults, null pointers, the failure summary line and handle life.
#include <gtest/gtest.h>

#include <functional>

#include "support/engine_harness.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// Pins each default that torv_create_default_param fills in. Every path pointer comes back null
// and both reserved slots come back zero, so a caller that sets only the paths it uses passes no
// stray pointers.
TEST(CInterface, DefaultParametersAreDocumentedOnesAndTheRestZero) {
  const torv_common_params_s p = torv_create_default_param();
  EXPECT_EQ(p.model_type, TORV_MODEL_DEEPSEEK);
  EXPECT_EQ(p.reserved_int, 1024);
  EXPECT_EQ(p.top_k, 10);
  EXPECT_FLOAT_EQ(p.top_p, 0.95f);
  EXPECT_FLOAT_EQ(p.min_p, 0.05f);
  EXPECT_FLOAT_EQ(p.temperature, 0.8f);
  EXPECT_FLOAT_EQ(p.typical_p, 1.0f);
  EXPECT_EQ(p.min_keep, 10);
  EXPECT_EQ(p.penalty_last_n, 32);
  EXPECT_FLOAT_EQ(p.repeat_penalty, 1.0f);
  EXPECT_EQ(p.frequency_penalty, 0.0f);
  EXPECT_EQ(p.presence_penalty, 0.0f);
  EXPECT_FALSE(p.lm_flag);
  EXPECT_FALSE(p.online_mode);
  // The seven path fields are listed here by hand, so a path field added to the struct is checked
  // only once it is added to this list.
  for (const char* path : {p.zrm_path, p.vit_zrm_path, p.audio_zrm_path, p.text_zrm_path,
                           p.embed_tokens_path, p.tokenizer_path, p.config_path}) {
    EXPECT_EQ(path, nullptr);
  }
  EXPECT_EQ(p.reserved[0], 0);
  EXPECT_EQ(p.reserved[1], 0);
}

TEST(CInterface, InitWithNullParamReturnsMinusOneAndLeavesHandle) {
  LogCapture log;
  // A non-null sentinel in the handle shows that init leaves the out-parameter as it was when it
  // refuses a null param, instead of zeroing it.
  torv_handle_t handle = reinterpret_cast<torv_handle_t>(0x1234);
  EXPECT_EQ(torv_init(nullptr, &CallbackRecorder::Callback, &handle), -1);
  EXPECT_EQ(handle, reinterpret_cast<torv_handle_t>(0x1234));
  // The refusal is logged under the tag "Torv" at level 4, the level that the chat template tests
  // name kError.
  EXPECT_TRUE(log.Has("param is nullptr", "Torv", 4)) << log.Dump();
}

TEST(CInterface, InitWithNullHandlePointerReturnsMinusOne) {
  const torv_common_params_s params = torv_create_default_param();
  // With no place to store a handle, init fails with -1 even though the params are valid. The null
  // callback is not what is being tested here.
  EXPECT_EQ(torv_init(&params, nullptr, nullptr), -1);
}

// A reserved model type passes the argument checks. Init then returns 1 rather than -1 and still
// allocates a handle, which the caller must hand to torv_destroy.
TEST(CInterface, ReservedModelTypeFailsInitButLeavesAHandleToDestroy) {
  LogCapture log;
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_RESERVED;
  torv_handle_t handle = nullptr;
  EXPECT_EQ(torv_init(&params, &CallbackRecorder::Callback, &handle), 1);
  ASSERT_NE(handle, nullptr);
  // The failure chain runs from the innermost message to the outermost, in exactly this order and
  // with no other lines. The last line is the summary, logged under "ret_check" and carrying the
  // inner code -1.
  const std::vector<std::string> expected = {"this model type not support now",
                                             "Failed to create LmModel", "Failed to TorvInitInner",
                                             "torv init failed, error code: -1"};
  std::vector<std::string> messages;
  for (const auto& line : log.Lines()) messages.push_back(line.message);
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(log.Has("torv init failed, error code: -1", "ret_check", 4));

  // Destroy releases the failed handle and nulls the caller's variable through the pointer it was
  // given.
  EXPECT_EQ(torv_destroy(&handle), 0);
  EXPECT_EQ(handle, nullptr);
}

// A handle whose init failed still takes calls. Infer, async infer and ppl each return 1, and no
// callback event is recorded.
TEST(CInterface, RequestsOnAFailedHandleAreRefused) {
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_RESERVED;
  torv_handle_t handle = nullptr;
  ASSERT_EQ(torv_init(&params, &CallbackRecorder::Callback, &handle), 1);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  EXPECT_EQ(torv_infer(handle, &input, &recorder), 1);
  EXPECT_EQ(torv_infer_async(handle, &input, &recorder), 1);
  EXPECT_EQ(torv_ppl(handle, &input, &recorder), 1);
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(torv_destroy(&handle), 0);
}

// A pointer to a null handle and a null pointer are both refused with -1. Each refusal writes its
// own log line, so the count is two.
TEST(CInterface, DestroyWithNullHandleReturnsMinusOne) {
  LogCapture log;
  torv_handle_t handle = nullptr;
  EXPECT_EQ(torv_destroy(&handle), -1);
  EXPECT_EQ(torv_destroy(nullptr), -1);
  EXPECT_EQ(log.Count("handle is nullptr", "Torv", 4), 2u);
}

// Every function that takes a handle refuses a null one before anything else happens.
TEST(CInterface, EveryFunctionRefusesANullHandle) {
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  const torv_video_frame_s frame{};
  const float samples[1] = {0.0f};
  // Every argument other than the handle is valid, so only the null handle can explain a refusal.
  // The name attached to each call identifies which function failed.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"torv_infer", [&] { return torv_infer(nullptr, &input, &recorder); }},
      {"torv_infer_async", [&] { return torv_infer_async(nullptr, &input, &recorder); }},
      {"torv_ppl", [&] { return torv_ppl(nullptr, &input, &recorder); }},
      {"torv_omni", [&] { return torv_omni(nullptr, &input, &recorder); }},
      {"video", [&] { return torv_omni_feed_video_online(nullptr, &frame); }},
      {"audio", [&] { return torv_omni_feed_audio_online(nullptr, samples, 1); }},
      {"text", [&] { return torv_omni_feed_text_online(nullptr, "s", "u"); }},
  };
  for (const auto& [name, call] : calls) {
    // A fresh capture for each call makes the log check apply to that call alone.
    LogCapture log;
    EXPECT_EQ(call(), -1) << name;
    EXPECT_TRUE(log.Has("handle is nullptr", "Torv", 4)) << name;
  }
  EXPECT_TRUE(recorder.Events().empty());
}

// The Engine harness builds an omni handle over the fake model from FakeModelFactory. A null frame
// is refused before it reaches the model, so the model records its Init call and nothing else.
TEST(CInterface, VideoFeedRefusesANullFrame) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_OMNI);
  ASSERT_EQ(engine.init_rc(), 0);
  LogCapture log;
  EXPECT_EQ(torv_omni_feed_video_online(engine.handle(), nullptr), -1);
  EXPECT_TRUE(log.Has("frame is nullptr", "Torv", 4));
  EXPECT_EQ(factory.Model(0)->Calls(), std::vector<std::string>{"Init(OmniParams)"});
}

// A facade failure becomes return code 1 and one summary line with the function's message.
TEST(CInterface, FacadeFailuresAreSummarisedUnderRetCheck) {
  // The script sets the fake model's feed result to 5. Each shell still returns 1, and its summary
  // reports -1, not 5.
  FakeScript script;
  script.feed_rc = 5;
  FakeModelFactory factory(script);
  Engine engine(TORV_MODEL_OMNI);
  ASSERT_EQ(engine.init_rc(), 0);
  std::vector<uint8_t> y(4), uv(2);
  const torv_video_frame_s frame{y.data(), uv.data(), 2, 2};
  const float samples[2] = {0.5f, -0.5f};
  torv_request_s request = PromptRequest(0, "hi");
  torv_input_s two{2, &request};
  // torv_infer and torv_ppl share one summary message, so a ppl failure appears in the log as an
  // infer failure.
  const std::vector<std::pair<std::string, std::function<int32_t()>>> calls = {
      {"omni feed video online failed",
       [&] { return torv_omni_feed_video_online(engine.handle(), &frame); }},
      {"omni feed audio online failed",
       [&] { return torv_omni_feed_audio_online(engine.handle(), samples, 2); }},
      {"omni feed text online failed",
       [&] { return torv_omni_feed_text_online(engine.handle(), "s", "u"); }},
      {"omni infer failed", [&] { return torv_omni(engine.handle(), &two, nullptr); }},
      {"torv infer failed", [&] { return torv_infer(engine.handle(), &two, nullptr); }},
      {"torv infer failed", [&] { return torv_ppl(engine.handle(), &two, nullptr); }},
  };
  for (const auto& [message, call] : calls) {
    LogCapture log;
    EXPECT_EQ(call(), 1) << message;
    // Count is used rather than Has, so a summary line logged twice for one call also fails the
    // test.
    EXPECT_EQ(log.Count(message + ", error code: -1", "ret_check", 4), 1u) << log.Dump();
  }
}

}  // namespace
}  // namespace torv::testing
