// A Qwen engine through the C interface on real packs: greedy answers equal the reference's, the
// conversation continues and resets, the cache-full stop and the history drop end cleanly,
// torv_abort stops answers, engines share a pack, and runtime faults end requests cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "dnn/zr_testing.h"
#include "qwen_test_util.h"
#include "support/log_capture.h"
#include "support/qwen_engine.h"
#include "support/requests.h"
#include "support/streamed_answer.h"
#include "torv.h"
#include "torv_components/stream_decoder.h"

namespace torv::testing {
namespace {

class QwenEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    tokenizer_ = torv_components::Tokenizer::Create(QwenTokenizerDir());
    ASSERT_NE(tokenizer_, nullptr);
  }
  void TearDown() override {
    zr::testing::ResetFaults();
    for (torv_handle_t& handle : handles_) torv_destroy(&handle);
  }

  // An engine on the pack with greedy sampling; destroyed with the fixture.
  torv_handle_t Open(const std::string& pack) {
    torv_handle_t handle = OpenGreedyQwen(pack, QwenTokenizerDir());
    handles_.push_back(handle);
    return handle;
  }

  // One request; stop_after pieces ends it with torv_abort.
  Answer Ask(torv_handle_t handle, const std::string& prompt, bool clear_history,
             size_t stop_after) {
    Answer answer;
    answer.handle = handle;
    answer.stop_after = stop_after;
    torv_request_s request{};
    request.input_type = TORV_INPUT_PROMPT;
    request.prompt = prompt.c_str();
    request.clear_history = clear_history;
    request.backend = TORV_BACKEND_DEFAULT;
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_infer(handle, &input, &answer), 0);
    return answer;
  }

  // The pieces an engine streams for these tokens (the end token adds none).
  std::vector<std::string> Pieces(const std::vector<int32_t>& tokens) const {
    return StreamedPieces(*tokenizer_, tokens);
  }

  std::vector<int32_t> Ids(const std::string& text) const { return tokenizer_->Encode(text); }

  // The reference's greedy tokens after history: n of them, fewer when it chooses the end token.
  std::vector<int32_t> ReferenceTokens(const std::string& pack, const std::vector<int32_t>& history,
                                       int n) const {
    return ReferenceGreedy(pack, history, n, tokenizer_->eos_id());
  }

  // Whether pieces are what an engine streams for these tokens; if not, where the two part.
  ::testing::AssertionResult StreamsTokens(const std::vector<std::string>& pieces,
                                           const std::vector<int32_t>& tokens) const {
    const std::vector<std::string> expected = Pieces(tokens);
    if (pieces == expected) return ::testing::AssertionSuccess();
    size_t same = 0;
    while (same < pieces.size() && same < expected.size() && pieces[same] == expected[same]) {
      ++same;
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the answer parts from the reference's greedy answer at piece " << same << ": ";
    if (same == pieces.size()) {
      failure << "the answer ends, the reference goes on with \"" << expected[same] << "\" (token "
              << tokens[same] << ")";
    } else if (same == expected.size()) {
      failure << "the reference ends, the answer goes on with \"" << pieces[same] << "\"";
    } else {
      failure << "the answer has \"" << pieces[same] << "\" where the reference has \""
              << expected[same] << "\" (token " << tokens[same] << ")";
    }
    return failure << "\n  answer:    " << ::testing::PrintToString(pieces)
                   << "\n  reference: " << ::testing::PrintToString(expected);
  }

  // Whether the answer to a prompt that opens a conversation is the reference's greedy answer.
  ::testing::AssertionResult IsReferenceAnswer(const Answer& answer, const std::string& pack,
                                               const std::string& prompt, int n) const {
    return StreamsTokens(answer.pieces, ReferenceTokens(pack, Ids(ChatMlWrapped(prompt)), n));
  }

  // The text the reference's greedy answer to a prompt that opens a conversation reads.
  std::string ReferenceText(const std::string& pack, const std::string& prompt, int n) const {
    std::string text;
    for (const auto& piece : Pieces(ReferenceTokens(pack, Ids(ChatMlWrapped(prompt)), n)))
      text += piece;
    return text;
  }

  TempDir dir_;
  std::unique_ptr<torv_components::Tokenizer> tokenizer_;
  std::vector<torv_handle_t> handles_;
};

// How the prompt relates to the pack's chunk.
enum class PromptFit { kShorter, kEqual, kLonger };

void PrintTo(PromptFit fit, std::ostream* out) {
  *out << (fit == PromptFit::kShorter ? "shorter" : fit == PromptFit::kEqual ? "equal" : "longer");
}

class QwenEngineGreedy : public QwenEngine, public ::testing::WithParamInterface<PromptFit> {};

TEST_P(QwenEngineGreedy, AnswersContinuationAndResetEqualTheReference) {
  const std::string first = "Name three rivers.";
  const std::string second = "And one more?";
  const std::string third = "Count to five.";
  const int n = static_cast<int>(Ids(ChatMlWrapped(first)).size());
  PackOptions options;
  options.chunk = GetParam() == PromptFit::kShorter ? n + 3
                  : GetParam() == PromptFit::kEqual ? n
                                                    : n / 2 + 1;
  options.cache = 4 * n + 2 * options.chunk;
  // One pack of the three stores its caches in float16 and pads its logits rows.
  if (GetParam() == PromptFit::kEqual) {
    options.cache_type = "float16";
    options.logits_align = 7;
  }
  const std::string pack = BuildPack(dir_, options);
  torv_handle_t handle = Open(pack);
  constexpr size_t kPieces = 6;

  const Answer answer1 = Ask(handle, first, false, kPieces);
  std::vector<int32_t> history = Ids(ChatMlWrapped(first));
  const std::vector<int32_t> greedy1 = ReferenceTokens(pack, history, kPieces);
  EXPECT_TRUE(StreamsTokens(answer1.pieces, greedy1));
  EXPECT_TRUE(answer1.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(answer1.states.front(), TORV_STATE_START);

  // The model saw every answer token but the last one sampled.
  const Answer answer2 = Ask(handle, second, false, kPieces);
  history.insert(history.end(), greedy1.begin(), greedy1.end() - 1);
  const std::vector<int32_t> prompt2 = Ids(ChatMlWrapped(second));
  history.insert(history.end(), prompt2.begin(), prompt2.end());
  EXPECT_TRUE(StreamsTokens(answer2.pieces, ReferenceTokens(pack, history, kPieces)));

  const Answer answer3 = Ask(handle, third, true, kPieces);
  EXPECT_TRUE(IsReferenceAnswer(answer3, pack, third, kPieces));
}

INSTANTIATE_TEST_SUITE_P(Prompts, QwenEngineGreedy,
                         ::testing::Values(PromptFit::kShorter, PromptFit::kEqual,
                                           PromptFit::kLonger),
                         [](const ::testing::TestParamInfo<PromptFit>& info) {
                           return info.param == PromptFit::kShorter ? "ShorterThanAChunk"
                                  : info.param == PromptFit::kEqual ? "EqualToAChunk"
                                                                    : "LongerThanAChunk";
                         });

TEST_F(QwenEngine, CacheFullStopEndsTheAnswerWithFinish) {
  PackOptions options;
  options.chunk = 8;
  options.cache = 48;
  const std::string pack = BuildPack(dir_, options);
  torv_handle_t handle = Open(pack);
  LogCapture log;
  const int prompt_tokens = static_cast<int>(Ids(ChatMlWrapped("hi")).size());
  const Answer full = Ask(handle, "hi", false, 0);
  EXPECT_TRUE(full.EndedWith(TORV_STATE_FINISH));
  EXPECT_TRUE(log.Has("no enough kvcache, now stop generating", "QwenModel", 3)) << log.Dump();
  // Every position of the window holds a token when the stop comes (unless the model chose
  // its end token before).
  EXPECT_LE(static_cast<int>(full.pieces.size()) + prompt_tokens - 1, options.cache);
  EXPECT_GT(full.performance.decode_token_num, 0);

  // Without a reset the full window cannot take the next prompt, and says so; a reset brings
  // answers back.
  const Answer again = Ask(handle, "hi", false, 0);
  EXPECT_EQ(again.states, std::vector<torv_state_e>{TORV_STATE_ERROR});
  EXPECT_TRUE(log.HasFragment("cache positions, 0 of the 48 are left: reset the conversation"))
      << log.Dump();
  const Answer fresh = Ask(handle, "hi", true, 4);
  EXPECT_TRUE(IsReferenceAnswer(fresh, pack, "hi", 4));
}

// With a window of 60 and chunks of 8, the eighth chunk of a 57-token prompt finds 56 tokens of
// history: a whole chunk of it is dropped from the mask so that the run still fits.
TEST_F(QwenEngine, PromptBeyondTheWindowDropsHistoryAndAnswers) {
  PackOptions options;
  options.chunk = 8;
  options.cache = 60;
  const std::string pack = BuildPack(dir_, options);
  torv_handle_t handle = Open(pack);
  std::string long_prompt;
  while (static_cast<int>(Ids(ChatMlWrapped(long_prompt)).size()) < 57) long_prompt += "7";
  ASSERT_EQ(Ids(ChatMlWrapped(long_prompt)).size(), 57u);
  LogCapture log;
  const Answer answer = Ask(handle, long_prompt, false, 3);
  EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(answer.pieces.size(), 3u);
  EXPECT_TRUE(log.Has("now drop a full prefill chunk block of history", "QwenModel", 3));
  EXPECT_FALSE(log.HasFragment("failed")) << log.Dump();
}

// Ordinary calls that once crashed the process or ended a request without saying so: every
// request ends with exactly one FINISH or ERROR, and a failed one leaves a line that says why.
TEST_F(QwenEngine, CarelessCallsEndEveryRequestCleanly) {
  struct Case {
    const char* name;
    std::function<void(torv_handle_t, const std::string& pack, LogCapture&)> run;
  };
  PackOptions options;
  options.chunk = 8;
  options.cache = 48;
  const std::vector<Case> cases = {
      // The second request used to take the instance under the first: both failed, and a task's
      // completion then ran on the freed model.
      {"an asynchronous and a synchronous request on one instance, then teardown",
       [&](torv_handle_t handle, const std::string&, LogCapture&) {
         std::deque<Answer> answers;
         for (int i = 0; i < 4; ++i) {
           torv_request_s request = PromptRequest(0, "hi");
           request.clear_history = true;
           const torv_input_s input{1, &request};
           EXPECT_EQ(torv_infer_async(handle, &input, &answers.emplace_back()), 0);
           EXPECT_EQ(torv_infer(handle, &input, &answers.emplace_back()), 0);
         }
         EXPECT_EQ(torv_destroy(&handles_.back()), 0);
         for (const Answer& answer : answers) {
           EXPECT_EQ(std::count(answer.states.begin(), answer.states.end(), TORV_STATE_FINISH), 1);
           EXPECT_EQ(std::count(answer.states.begin(), answer.states.end(), TORV_STATE_ERROR), 0);
         }
       }},
      // Cut at the end of the window, the prompt used to be answered with an empty FINISH.
      {"a prompt longer than the window",
       [&](torv_handle_t handle, const std::string& pack, LogCapture& log) {
         std::string long_prompt;
         while (static_cast<int>(Ids(ChatMlWrapped(long_prompt)).size()) < options.cache) {
           long_prompt += "7";
         }
         const Answer refused = Ask(handle, long_prompt, false, 0);
         EXPECT_EQ(refused.states, std::vector<torv_state_e>{TORV_STATE_ERROR});
         EXPECT_TRUE(log.HasFragment("cache positions, 47 of the 48 are left")) << log.Dump();
         // Nothing of it entered the conversation.
         const Answer next = Ask(handle, "hi", false, 3);
         EXPECT_TRUE(IsReferenceAnswer(next, pack, "hi", 3));
       }},
  };
  const std::string pack = BuildPack(dir_, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.run(Open(pack), pack, log);
  }
}

TEST_F(QwenEngine, AbortDuringALongPrefillFromAnotherThread) {
  PackOptions options;
  options.chunk = 4;
  options.cache = 256;
  const std::string pack = BuildPack(dir_, options);
  torv_handle_t handle = Open(pack);
  std::string long_prompt;
  while (Ids(ChatMlWrapped(long_prompt)).size() < 120) long_prompt += "5";
  const uint64_t submitted = zr::testing::ReadTaskCounters().tasks_submitted;
  zr::testing::DelayTasks(20);
  auto answer = std::async(std::launch::async, [&] { return Ask(handle, long_prompt, false, 0); });
  while (zr::testing::ReadTaskCounters().tasks_submitted == submitted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(torv_abort(handle), 0);
  const Answer stopped = answer.get();
  zr::testing::DelayTasks(0);
  EXPECT_TRUE(stopped.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(stopped.Text(), "");
  // A prompt of 30 chunks stopped after a few of them.
  EXPECT_LT(zr::testing::ReadTaskCounters().tasks_submitted - submitted, 10u);
  EXPECT_GT(stopped.performance.prefill_token_num, 0);

  // The next request on the handle answers in full.
  const Answer next = Ask(handle, "hi", true, 5);
  EXPECT_TRUE(IsReferenceAnswer(next, pack, "hi", 5));
}

TEST_F(QwenEngine, AbortWithNothingRunningChangesNothing) {
  const std::string pack = BuildPack(dir_, PackOptions{});
  torv_handle_t handle = Open(pack);
  EXPECT_EQ(torv_abort(handle), 0);
  const Answer answer = Ask(handle, "hi", false, 5);
  EXPECT_TRUE(IsReferenceAnswer(answer, pack, "hi", 5));
}

TEST_F(QwenEngine, FourEnginesShareOnePackAndAnswerAlike) {
  PackOptions options;
  options.cache = 96;
  const std::string pack = BuildPack(dir_, options);
  const uint64_t loaded = zr::testing::ReadPackCounters().packs_loaded_total;
  std::vector<torv_handle_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(Open(pack));
  EXPECT_EQ(zr::testing::ReadPackCounters().packs_loaded_total - loaded, 1u);

  std::vector<std::future<Answer>> answers;
  for (torv_handle_t handle : handles) {
    answers.push_back(
        std::async(std::launch::async, [&, handle] { return Ask(handle, "Hello", false, 5); }));
  }
  const std::vector<int32_t> expected = ReferenceTokens(pack, Ids(ChatMlWrapped("Hello")), 5);
  for (auto& answer : answers) EXPECT_TRUE(StreamsTokens(answer.get().pieces, expected));
}

// A runtime call that fails in the middle of a request ends that request with one ERROR; the
// engine answers again after a reset, and nothing leaks.
TEST_F(QwenEngine, RuntimeFaultsEndTheRequestWithAnError) {
  const PackOptions options;
  const std::string pack = BuildPack(dir_, options);
  torv_handle_t handle = Open(pack);
  // The faulted requests continue the conversation, so no reset runs first: the first flush and
  // the first task from the arming on are the prefill's; the decode's task follows its chunks.
  const int chunks =
      (static_cast<int>(Ids(ChatMlWrapped("hi")).size()) + options.chunk - 1) / options.chunk;
  struct Fault {
    const char* name;
    std::function<void()> arm;
    std::string message;
  };
  const std::vector<Fault> faults = {
      {"input flush", [] { zr::testing::FailCall(zr::testing::Call::kDTXMemFlush, 1, 7); },
       "FlushInputMem failed"},
      {"task creation", [] { zr::testing::FailCall(zr::testing::Call::kDNNInferV2, 1, 7); },
       "InferTaskAsync failed"},
      {"submission", [] { zr::testing::FailCall(zr::testing::Call::kDTXSubmitTask, 1, 7); },
       "InferTaskAsync failed"},
      {"task status", [] { zr::testing::FailTask(1, 9); }, "InferTaskDoneCb failed"},
      // The prefill flushes its 7 inputs, then the completion flushes the outputs.
      {"output flush", [] { zr::testing::FailCall(zr::testing::Call::kDTXMemFlush, 8, 7); },
       "InferTaskDoneCb failed"},
      {"decode step", [&] { zr::testing::FailTask(chunks + 1, 9); }, "DnnModelInfer decode failed"},
  };
  for (const Fault& fault : faults) {
    LogCapture log;
    fault.arm();
    const Answer failed = Ask(handle, "hi", false, 4);
    zr::testing::ResetFaults();
    EXPECT_TRUE(failed.EndedWith(TORV_STATE_ERROR)) << fault.name;
    EXPECT_EQ(std::count(failed.states.begin(), failed.states.end(), TORV_STATE_ERROR), 1)
        << fault.name;
    EXPECT_TRUE(log.Has(fault.message, "QwenModel", 4)) << fault.name << "\n" << log.Dump();
    const Answer next = Ask(handle, "hi", true, 4);
    EXPECT_TRUE(next.EndedWith(TORV_STATE_FINISH)) << fault.name;
    EXPECT_EQ(zr::testing::ReadTaskCounters().tasks_live, 0u) << fault.name;
  }
}

// A runtime call that fails while the engine loads its pack fails torv_init with the model's
// message, and destroying the handle releases everything.
TEST_F(QwenEngine, AFailedInitialisationReleasesEverything) {
  const std::string pack = BuildPack(dir_, PackOptions{});
  struct Fault {
    zr::testing::Call call;
    std::string message;
  };
  const std::vector<Fault> faults = {
      {zr::testing::Call::kDNNInitializeFromFiles, "Qwen Model manager init failed"},
      {zr::testing::Call::kDNNGetModelNameList, "Qwen Model manager init failed"},
      {zr::testing::Call::kDNNGetModelHandle, "Qwen Model manager init failed"},
      {zr::testing::Call::kDNNGetInputTensorProperties, "zrDNNGetInputTensorProperties failed"},
      {zr::testing::Call::kDTXMallocCached, "zrDTXMallocCached failed!"},
  };
  const std::string tokenizer = QwenTokenizerDir();
  for (const Fault& fault : faults) {
    const auto before = zr::testing::ReadMemoryCounters();
    const auto packs_before = zr::testing::ReadPackCounters();
    LogCapture log;
    zr::testing::FailCall(fault.call, 1, 5);
    torv_common_params_s params = torv_create_default_param();
    params.model_type = TORV_MODEL_QWEN;
    params.zrm_path = pack.c_str();
    params.tokenizer_path = tokenizer.c_str();
    torv_handle_t handle = nullptr;
    EXPECT_EQ(torv_init(&params, &Answer::Callback, &handle), 1) << fault.message;
    zr::testing::ResetFaults();
    EXPECT_TRUE(log.Has(fault.message, "QwenModel", 4)) << fault.message << "\n" << log.Dump();
    EXPECT_TRUE(log.Has("Failed to TorvInitInner", "TorvImpl", 4));
    EXPECT_EQ(torv_destroy(&handle), 0);
    EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, before.allocations_live)
        << fault.message;
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_before.packs_live) << fault.message;
  }
}

TEST_F(QwenEngine, CliStopsWhereAsked) {
  const std::string pack = BuildPack(dir_, PackOptions{});
  const CommandResult result =
      RunCommand(std::string(TORV_CLI_TOOL) + " -q --top-k 1 -n 5 -m " + pack + " -t " +
                 QwenTokenizerDir() + " -p hi 2>/dev/null");
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, ReferenceText(pack, "hi", 5) + "\n");
}

// A chat keeps its history until /reset: the first and the third answer (after the reset) are
// the same greedy answer, and the second continues the conversation.
TEST_F(QwenEngine, CliChatKeepsTheHistoryUntilReset) {
  const std::string pack = BuildPack(dir_, PackOptions{});
  const CommandResult result =
      RunCommand("printf 'hi\\nhi\\n/reset\\nhi\\n/quit\\n' | " + std::string(TORV_CLI_TOOL) +
                 " -i -q --top-k 1 -n 4 -m " + pack + " -t " + QwenTokenizerDir() + " 2>/dev/null");
  ASSERT_EQ(result.exit_code, 0);
  std::vector<std::string> turns;
  size_t at = 0;
  while ((at = result.out.find("> ", at)) != std::string::npos) {
    at += 2;
    const size_t end = result.out.find('\n', at);
    turns.push_back(result.out.substr(at, end - at));
  }
  ASSERT_EQ(turns.size(), 5u) << result.out;  // three answers, the reset notice, the last prompt
  const std::string first = ReferenceText(pack, "hi", 4);
  EXPECT_EQ(turns[0], first);
  EXPECT_EQ(turns[2], "(new conversation)");
  EXPECT_EQ(turns[3], first);
  EXPECT_NE(turns[1], first);
}

// Once a chat has filled the window, a turn fails with a hint at /reset, after which the chat
// answers again.
TEST_F(QwenEngine, CliChatTellsHowToGoOnWhenTheWindowIsFull) {
  PackOptions options;
  options.cache = 48;
  const std::string pack = BuildPack(dir_, options);
  const CommandResult result = RunCommand(
      "printf 'hi\\nhi\\n/reset\\nhi\\n/quit\\n' | " + std::string(TORV_CLI_TOOL) +
      " -i -q --top-k 1 -n 64 -m " + pack + " -t " + QwenTokenizerDir() + " 2>/dev/null");
  ASSERT_EQ(result.exit_code, 0);
  const std::string hint =
      "(the turn failed; when the conversation has filled the model's window, /reset starts a "
      "new one)";
  const size_t hinted = result.out.find(hint);
  ASSERT_NE(hinted, std::string::npos) << result.out;
  const size_t reset = result.out.find("(new conversation)");
  ASSERT_NE(reset, std::string::npos) << result.out;
  EXPECT_LT(hinted, reset);
  EXPECT_EQ(result.out.find(hint, reset), std::string::npos) << "the turn after /reset failed";
}

}  // namespace
}  // namespace torv::testing
