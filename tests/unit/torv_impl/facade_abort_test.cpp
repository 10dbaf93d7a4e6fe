// torv_abort: stopping running answers at a token boundary or during prefill, from the callback
// and from another thread, without touching later requests.
#include <gtest/gtest.h>

#include <future>

#include "support/engine_harness.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// Records like CallbackRecorder and aborts the handle once `after` pieces have arrived.
struct AbortingRecorder {
  // The plain recorder that the tests read traces and events from. Every callback is recorded here
  // before the abort check runs, so the piece that triggers the abort still appears in the trace.
  CallbackRecorder events;
  // The handle to abort. It stays null in a recorder that never reaches its threshold, such as
  // `next` in the first test.
  torv_handle_t handle = nullptr;
  // The count is incremented before it is compared, so it is at least 1 at the comparison. With
  // the default 0 it never matches, and a default recorder only records.
  int after = 0;
  // One counter serves every request of the handle. With two requests, it counts their RUNNING
  // pieces together, whichever request they belong to.
  std::atomic<int> running{0};

  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<AbortingRecorder*>(userdata);
    CallbackRecorder::Callback(result, state, &self->events);
    // Only RUNNING events count, so START and FINISH never trigger the abort. With after = 2, the
    // abort is issued inside the callback for the second piece.
    if (state == TORV_STATE_RUNNING && ++self->running == self->after) {
      EXPECT_EQ(torv_abort(self->handle), 0);
    }
  }
};

FakeScript LongAnswer() {
  FakeScript script;
  script.pieces = {"a", "b", "c", "d", "e", "f"};
  return script;
}

// The abort is issued while piece b is being delivered. b still reaches the application, and the
// answer then ends with FINISH rather than ERROR.
TEST(FacadeAbort, FromTheCallbackStopsAfterThatPieceWithFinishAndFigures) {
  FakeModelFactory factory(LongAnswer());
  Engine engine(TORV_MODEL_QWEN, &AbortingRecorder::Callback);
  AbortingRecorder recorder;
  recorder.handle = engine.handle();
  recorder.after = 2;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.events.Trace(0), "S:first R:a R:b F:");
  const auto events = recorder.events.Events();
  // After an abort, the test expects the prefill figure with its sign flipped. decode_token_num
  // counts the two pieces that were delivered.
  EXPECT_EQ(events.back().performance.prefill_token_num, -FakeModel::kPrefillTokens);
  EXPECT_EQ(events.back().performance.decode_token_num, 2);

  // The next request on the handle answers in full.
  AbortingRecorder next;
  // `next` has no handle and an after of 0, so it never aborts. This shows that the earlier abort
  // left no stop pending for this request.
  ASSERT_EQ(torv_infer(engine.handle(), &input, &next), 0);
  EXPECT_EQ(next.events.Trace(0), "S:first R:a R:b R:c R:d R:e R:f F:");
}

TEST(FacadeAbort, FromAnotherThreadDuringPrefillEndsTheAnswerWithFinish) {
  std::promise<void> prefill_started;
  std::atomic<bool> saw_stop{false};
  FakeScript script = LongAnswer();
  // The hook signals the test before it starts looping. torv_abort is therefore issued while
  // prefill is inside the loop, not before prefill began.
  script.on_prefill = [&](const lm_model::LmInput& input) {
    prefill_started.set_value();
    // A long prefill: it asks between its chunks whether to go on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // should_stop_ may be unset, so it is tested before it is called. The 20 second deadline keeps
    // the test from hanging if the abort never reaches prefill.
    while (!(input.should_stop_ && input.should_stop_()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is sampled again after the loop. A false value here means the deadline, not the
    // stop request, ended the wait.
    saw_stop = input.should_stop_ && input.should_stop_();
  };
  FakeModelFactory factory(script);
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "a long document");
  const torv_input_s input{1, &request};
  auto running = std::async(std::launch::async,
                            [&] { return torv_infer(engine.handle(), &input, &recorder); });
  prefill_started.get_future().wait();
  EXPECT_EQ(torv_abort(engine.handle()), 0);
  ASSERT_EQ(running.get(), 0);
  EXPECT_TRUE(saw_stop.load());
  // A request stopped during prefill gets START and then FINISH, with no RUNNING piece between
  // them.
  EXPECT_EQ(recorder.Trace(0), "S:first F:");
}

TEST(FacadeAbort, WithNothingRunningChangesNothing) {
  FakeModelFactory factory(LongAnswer());
  Engine engine(TORV_MODEL_QWEN);
  // An abort with nothing running returns 0. Repeating it leaves nothing behind, because the next
  // request still answers all six pieces.
  EXPECT_EQ(torv_abort(engine.handle()), 0);
  EXPECT_EQ(torv_abort(engine.handle()), 0);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.Trace(0), "S:first R:a R:b R:c R:d R:e R:f F:");
  // A null handle is refused with -1.
  EXPECT_EQ(torv_abort(nullptr), -1);
}

TEST(FacadeAbort, StopsEveryRequestOfTheHandle) {
  FakeModelFactory factory(LongAnswer());
  // INTERNVL is used because the single-instance QWEN engine refuses a second request_id, as the
  // refusal cases in the infer tests show.
  Engine engine(TORV_MODEL_INTERNVL, &AbortingRecorder::Callback);
  AbortingRecorder recorder;
  recorder.handle = engine.handle();
  // With after = 1, the first RUNNING piece of either request triggers the abort. One torv_abort
  // on the handle must then end both requests.
  recorder.after = 1;
  std::vector<torv_request_s> requests = {PromptRequest(0, "x"), PromptRequest(1, "y")};
  const torv_input_s input{2, requests.data()};
  ASSERT_EQ(torv_infer(engine.handle(), &input, &recorder), 0);
  for (int32_t id : {0, 1}) {
    const auto events = recorder.events.EventsOf(id);
    // Each request must have reported something and must end with FINISH, not ERROR.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, TORV_STATE_FINISH) << id;
    EXPECT_LT(events.size(), 9u) << "request " << id
                                 << " ran to its end: " << recorder.events.Trace(id);
  }
}

TEST(FacadeAbort, OmniConversationStopsAndResets) {
  FakeModelFactory factory(LongAnswer());
  Engine engine(TORV_MODEL_OMNI, &AbortingRecorder::Callback);
  AbortingRecorder recorder;
  recorder.handle = engine.handle();
  recorder.after = 3;
  torv_request_s request{};
  const torv_input_s input{1, &request};
  // torv_omni takes a zero-filled request here and streams through the same callback states as
  // torv_infer.
  ASSERT_EQ(torv_omni(engine.handle(), &input, &recorder), 0);
  EXPECT_EQ(recorder.events.Trace(0), "S:first R:a R:b R:c F:");
  // After the aborted conversation, the model's last recorded call is Reset.
  EXPECT_EQ(factory.Model(0)->Calls().back(), "Reset");
}

}  // namespace
}  // namespace torv::testing
