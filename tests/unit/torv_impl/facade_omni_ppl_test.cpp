// The omni road, its online feeds, and the perplexity road.
#include <gtest/gtest.h>

#include "support/engine_harness.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// The request asks for core 3 and the highest priority, yet every omni, prefill and decode input
// carries core 0 and priority 255. The call is synchronous with callbacks on the caller's thread:
// two pieces take three decodes, and the model is reset at the end.
TEST(FacadeOmni, ConversationStreamsOnCoreZeroAndResetsAfterwards) {
  FakeScript script;
  script.pieces = {"hello", " there"};
  FakeModelFactory factory(script);
  Engine engine(TORV_MODEL_OMNI);
  CallbackRecorder recorder;
  torv_request_s request{};
  request.request_id = 0;
  request.conversation_path = "talk.json";
  request.backend = TORV_BACKEND_CORE3;
  request.priority = {TORV_PRIORITY_HIGHEST, 0};
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_omni(engine.handle(), &input, &recorder), 0);

  EXPECT_EQ(recorder.Trace(0), "S:first R:hello R: there F:");
  for (const auto& event : recorder.Events()) {
    // Each event must come from the test thread, because torv_omni delivers its results before it
    // returns.
    EXPECT_EQ(event.thread, std::this_thread::get_id());  // the caller's thread
  }
  const auto& model = *factory.Model(0);
  const std::vector<std::string> calls = {
      "Init(OmniParams)", "DoOmniProcess", "DoPrefill", "DoDecode",
      "DoDecode",         "DoDecode",      "Reset"};
  EXPECT_EQ(model.Calls(), calls);
  const auto omni = model.OmniInputs();
  ASSERT_EQ(omni.size(), 1u);
  EXPECT_EQ(omni[0].conversation_path_, "talk.json");
  // The omni input's type_ is 0 for this conversation.
  EXPECT_EQ(omni[0].type_, 0);
  for (const auto& lm_input : {omni[0], model.PrefillInputs()[0], model.DecodeInputs()[0]}) {
    EXPECT_EQ(lm_input.infer_param_.backends,
              std::vector<utils::InferBackend>{utils::kBackendCore0});
    EXPECT_EQ(lm_input.infer_param_.priority, 255);
  }
}

TEST(FacadeOmni, NullConversationPathBecomesASpace) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_OMNI);
  CallbackRecorder recorder;
  torv_request_s request{};
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_omni(engine.handle(), &input, &recorder), 0);
  // A request with no conversation path reaches the model as a single space, not a null.
  EXPECT_EQ(factory.Model(0)->OmniInputs()[0].conversation_path_, " ");
}

// Every failure ends the call with 1 and its lines, and the model is reset after it as after an
// answer: the next conversation must not see what the failed one left.
TEST(FacadeOmni, FailuresOfEachStep) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string trace;
    std::vector<std::string> messages;
  };
  FakeScript process_fails;
  process_fails.omni_process_rc = 2;
  FakeScript prefill_fails;
  prefill_fails.prefill_rc = 1;
  FakeScript decode_fails;
  decode_fails.pieces = {"a"};
  // With fail_decode_at 0, the first decode fails after START was already sent, giving "S:first
  // E:".
  decode_fails.fail_decode_at = 0;
  // A failed omni process fires no callback. A failed prefill sends only an error event, and a
  // failed decode sends START then an error; each case logs the step and the outer function.
  const std::vector<Case> cases = {
      {"process", process_fails, "", {"Failed to DoOmniProcess", "Failed to TorvOmniProcess"}},
      {"prefill", prefill_fails, "E:", {"Failed to DoPrefill", "Failed to TorvInferPrefill"}},
      {"decode", decode_fails, "S:first E:", {"Failed to DoDecode", "Failed to TorvInferDecode"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeModelFactory factory(c.script);
    Engine engine(TORV_MODEL_OMNI);
    CallbackRecorder recorder;
    torv_request_s request{};
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_omni(engine.handle(), &input, &recorder), 1) << c.name;
    EXPECT_EQ(recorder.Trace(0), c.trace) << c.name;
    for (const auto& message : c.messages) {
      EXPECT_TRUE(log.Has(message, "TorvImpl", 4)) << c.name << ": " << message;
    }
    // Reset is the last call after every failure, just as after a successful answer.
    EXPECT_EQ(factory.Model(0)->Calls().back(), "Reset") << c.name;
  }
}

TEST(FacadeOmni, OnlyOneRequestAndOnlyOnAnOmniEngine) {
  {
    LogCapture log;
    FakeModelFactory factory;
    Engine engine(TORV_MODEL_OMNI);
    CallbackRecorder recorder;
    torv_request_s requests[2] = {};
    const torv_input_s input{2, requests};
    // Two requests in one omni input are refused with 1 before any callback fires.
    EXPECT_EQ(torv_omni(engine.handle(), &input, &recorder), 1);
    EXPECT_TRUE(log.Has("Now pelko only support request_num 1 !", "TorvImpl", 4));
    EXPECT_TRUE(recorder.Events().empty());
  }
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  std::vector<uint8_t> y(4), uv(2);
  // A well-formed frame and sample buffer, so the refusals below come only from the engine being a
  // Qwen one.
  const torv_video_frame_s frame{y.data(), uv.data(), 2, 2};
  const float samples[1] = {0.0f};
  LogCapture log;
  EXPECT_EQ(torv_omni(engine.handle(), &input, &recorder), 1);
  EXPECT_EQ(torv_omni_feed_video_online(engine.handle(), &frame), 1);
  EXPECT_EQ(torv_omni_feed_audio_online(engine.handle(), samples, 1), 1);
  EXPECT_EQ(torv_omni_feed_text_online(engine.handle(), "s", "u"), 1);
  EXPECT_TRUE(log.Has("torv_omni is served by the omni model only, not by the qwen model"));
  EXPECT_TRUE(recorder.Events().empty());
  // The Qwen model sees nothing beyond its Init: the omni call and all three feeds are refused
  // before reaching it.
  EXPECT_EQ(factory.Model(0)->Calls(), std::vector<std::string>{"Init(LmParams)"});
}

TEST(FacadeOmniFeeds, ArgumentsReachTheModelUnchanged) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_OMNI);
  std::vector<uint8_t> y(16), uv(8);
  const torv_video_frame_s frame{y.data(), uv.data(), 4, 4};
  const std::vector<float> samples(160, 0.25f);
  ASSERT_EQ(torv_omni_feed_video_online(engine.handle(), &frame), 0);
  ASSERT_EQ(torv_omni_feed_audio_online(engine.handle(), samples.data(), 160), 0);
  ASSERT_EQ(torv_omni_feed_text_online(engine.handle(), nullptr, "describe"), 0);
  const auto& model = *factory.Model(0);
  // The feeds hand the caller's buffers over by pointer, so the model holds the same addresses. A
  // null system text is recorded by the fake as "<null>".
  EXPECT_EQ(model.video_.y, y.data());
  EXPECT_EQ(model.video_.uv, uv.data());
  EXPECT_EQ(model.video_.width, 4);
  EXPECT_EQ(model.video_.height, 4);
  EXPECT_EQ(model.audio_samples_, samples.data());
  EXPECT_EQ(model.audio_count_, 160);
  EXPECT_EQ(model.system_text_, "<null>");
  EXPECT_EQ(model.user_text_, "describe");
}

TEST(FacadeOmniFeeds, FailuresAndMalformedBuffers) {
  FakeScript script;
  // A model feed failure of 3 is reported to the caller as 1.
  script.feed_rc = 3;
  FakeModelFactory factory(script);
  Engine engine(TORV_MODEL_OMNI);
  std::vector<uint8_t> y(4), uv(2);
  const float samples[1] = {0.0f};
  struct Case {
    std::function<int32_t()> call;
    std::string message;
  };
  const torv_video_frame_s good{y.data(), uv.data(), 2, 2};
  // A frame with no chroma plane, a zero width, a null sample pointer or a negative sample count
  // is rejected before reaching the model.
  const torv_video_frame_s no_chroma{y.data(), nullptr, 2, 2};
  const torv_video_frame_s no_size{y.data(), uv.data(), 0, 2};
  const std::vector<Case> cases = {
      {[&] { return torv_omni_feed_video_online(engine.handle(), &good); },
       "Failed to LoadVideoOnline"},
      {[&] { return torv_omni_feed_audio_online(engine.handle(), samples, 1); },
       "Failed to LoadAudioOnline"},
      {[&] { return torv_omni_feed_text_online(engine.handle(), "s", "u"); },
       "Failed to LoadTextOnline"},
      {[&] { return torv_omni_feed_video_online(engine.handle(), &no_chroma); },
       "video frame rejected"},
      {[&] { return torv_omni_feed_video_online(engine.handle(), &no_size); },
       "video frame rejected"},
      {[&] { return torv_omni_feed_audio_online(engine.handle(), nullptr, 5); }, "audio rejected"},
      {[&] { return torv_omni_feed_audio_online(engine.handle(), samples, -1); }, "audio rejected"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.call(), 1) << c.message;
    EXPECT_TRUE(log.HasFragment(c.message)) << c.message << "\n" << log.Dump();
  }
}

// resume true, 12 text items, max length 64, stride 32, and the corpus and model paths, in field
// order.
torv_ppl_params_s Ppl() { return torv_ppl_params_s{true, 12, 64, 32, "corpus.txt", "m.zrm"}; }

// DeepSeek is reset before DoPrefillPpl even with resume set. A successful score fires no
// callback, and the LmInput has type_ 4 and points at the caller's own request.
TEST(FacadePpl, DeepSeekIsAlwaysResetAndSuccessIsSilent) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_DEEPSEEK);
  CallbackRecorder recorder;
  const torv_ppl_params_s ppl = Ppl();
  torv_request_s request = PromptRequest(0, "ignored");
  request.ppl = &ppl;
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_ppl(engine.handle(), &input, &recorder), 0);
  EXPECT_TRUE(recorder.Events().empty());
  const std::vector<std::string> calls = {"Init(LmParams)", "Reset", "DoPrefillPpl"};
  EXPECT_EQ(factory.Model(0)->Calls(), calls);
  const auto lm_input = factory.Model(0)->PrefillInputs()[0];
  EXPECT_EQ(lm_input.llm_input_.type_, 4);
  EXPECT_EQ(lm_input.llm_input_.torv_input_->requests, &request);
  // Each perplexity field arrives with the value set in Ppl().
  const auto& got = lm_input.llm_input_.ppl_params_;
  EXPECT_TRUE(got.resume);
  EXPECT_EQ(got.text_data_num, 12);
  EXPECT_EQ(got.max_length, 64);
  EXPECT_EQ(got.stride, 32);
  EXPECT_STREQ(got.ppl_testcase, "corpus.txt");
  EXPECT_STREQ(got.zrm_path, "m.zrm");
}

// With this record InternLM gets no Reset before scoring. The prompt is wrapped in the system and
// user chat template, and a null test case arrives as an empty string.
TEST(FacadePpl, InternLmScoresTheWrappedPromptAndResetsOnlyWhenAsked) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_INTERNLM);
  CallbackRecorder recorder;
  torv_ppl_params_s ppl = Ppl();
  ppl.ppl_testcase = nullptr;
  torv_request_s request = PromptRequest(0, "hi");
  request.ppl = &ppl;
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_ppl(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(factory.Model(0)->Calls(),
            (std::vector<std::string>{"Init(LmParams)", "DoPrefillPpl"}));
  const auto lm_input = factory.Model(0)->PrefillInputs()[0];
  EXPECT_EQ(lm_input.llm_input_.prompt_,
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nhi"
            "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_STREQ(lm_input.llm_input_.ppl_params_.ppl_testcase, "");
}

// Qwen is reset before scoring and receives the prompt unwrapped, newlines included.
TEST(FacadePpl, QwenScoresThePromptAsGivenFromAResetModel) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  const torv_ppl_params_s ppl = Ppl();
  torv_request_s request = PromptRequest(0, "a corpus\nof two lines");
  request.ppl = &ppl;
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_ppl(engine.handle(), &input, &recorder), 0);
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(factory.Model(0)->Calls(),
            (std::vector<std::string>{"Init(LmParams)", "Reset", "DoPrefillPpl"}));
  const auto lm_input = factory.Model(0)->PrefillInputs()[0];
  EXPECT_EQ(lm_input.llm_input_.prompt_, "a corpus\nof two lines");
  EXPECT_EQ(lm_input.llm_input_.ppl_params_.max_length, 64);
}

TEST(FacadePpl, RefusalsAndFailures) {
  struct Case {
    const char* name;
    torv_model_type_e type;
    FakeScript script;
    std::function<void(torv_request_s&)> spoil;
    std::string trace;
    std::string message;
  };
  FakeScript scoring_fails;
  scoring_fails.ppl_rc = -1;
  // Refusals for a non-prompt input type, a missing ppl record or an omni engine return 1 with no
  // callback. A failing score (-1 from the model) also returns 1, but sends an error event first.
  const std::vector<Case> cases = {
      {"image input",
       TORV_MODEL_INTERNLM,
       {},
       [](torv_request_s& r) { r.input_type = 2; },
       "",
       "now only support prompt input"},
      {"no ppl record",
       TORV_MODEL_INTERNLM,
       {},
       [](torv_request_s& r) { r.ppl = nullptr; },
       "",
       "torv_ppl: request 0 has no ppl parameters"},
      {"omni engine",
       TORV_MODEL_OMNI,
       {},
       [](torv_request_s&) {},
       "",
       "torv_ppl: the omni model has no perplexity evaluation"},
      {"scoring fails", TORV_MODEL_INTERNLM, scoring_fails, [](torv_request_s&) {},
       "E:", "Failed to DoPrefillPpl"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeModelFactory factory(c.script);
    Engine engine(c.type);
    CallbackRecorder recorder;
    const torv_ppl_params_s ppl = Ppl();
    torv_request_s request = PromptRequest(0, "hi");
    request.ppl = &ppl;
    // Spoils a single field of an otherwise valid request, so each row's refusal has exactly one
    // cause.
    c.spoil(request);
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_ppl(engine.handle(), &input, &recorder), 1) << c.name;
    EXPECT_EQ(recorder.Trace(0), c.trace) << c.name;
    EXPECT_TRUE(log.Has(c.message, "TorvImpl")) << c.name << "\n" << log.Dump();
  }
}

}  // namespace
}  // namespace torv::testing
