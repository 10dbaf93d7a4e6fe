// Calls that overlap on one handle, calls made from the result callback, and teardown while calls
// run: each is served in turn, refused with a message, or waited for; never a deadlock or a use of
// freed memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>

#include "support/engine_harness.h"
#include "support/log_capture.h"
#include "support/sync_points.h"

namespace torv::testing {
namespace {

using Strings = std::vector<std::string>;

// Fails the test and ends the process when call has not returned within the deadline: a deadlock
// would otherwise hold the whole test program until ctest's limit.
template <typename Call>
auto ReturnsWithin(std::chrono::seconds deadline, Call call) {
  // The launch::async policy runs the call on its own thread. The destructor of such a future
  // blocks until the call ends, so a deadlocked call is left behind with _Exit instead of
  // returning from here.
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return: deadlock";
    std::_Exit(EXIT_FAILURE);
  }
  // get() also rethrows any exception that the call raised.
  return running.get();
}

// The input points at the caller's request, so the request must outlive every use of the input.
torv_input_s OneRequest(torv_request_s& request) { return torv_input_s{1, &request}; }

// The first request of a row blocks in its prefill until the test lets it go, so that the second
// call of the row arrives while the first holds the model instance.
TEST(FacadeMisuse, RequestsForOneInstanceRunOneAfterTheOther) {
  struct Case {
    const char* name;
    torv_model_type_e type;
    // Submits the first request; its future (if any) ends when a synchronous first call returns.
    std::function<std::future<int32_t>(torv_handle_t, CallbackRecorder&)> first;
    // Issued on another thread while the first request is held in prefill; it must block until the
    // first one finishes.
    std::function<int32_t(torv_handle_t, CallbackRecorder&)> second;
    // The expected beginning of instance 0's call list. Later calls, such as those made during
    // destroy, are trimmed off before comparing.
    Strings calls;
  };
  // Static so the capture-less lambdas below can reach it.
  static torv_request_s prompt = PromptRequest(0, "hi");
  static const torv_ppl_params_s ppl{false, 1, 16, 8, "corpus.txt", "model.zrm"};
  const auto async_prompt = [](torv_handle_t handle, CallbackRecorder& recorder) {
    torv_input_s input = OneRequest(prompt);
    EXPECT_EQ(torv_infer_async(handle, &input, &recorder), 0);
    // An empty future: the asynchronous call's end is not observed through it, so valid() is false
    // at the check below.
    return std::future<int32_t>();
  };
  const std::vector<Case> cases = {
      {"a synchronous request behind an asynchronous one",
       TORV_MODEL_QWEN,
       async_prompt,
       [](torv_handle_t handle, CallbackRecorder& recorder) {
         torv_input_s input = OneRequest(prompt);
         return torv_infer(handle, &input, &recorder);
       },
       {"Init(LmParams)", "DoPrefill", "DoDecode", "DoDecode", "DoPrefill", "DoDecode",
        "DoDecode"}},
      {"perplexity behind an answer",
       TORV_MODEL_INTERNLM,
       async_prompt,
       [](torv_handle_t handle, CallbackRecorder& recorder) {
         torv_request_s request = PromptRequest(0, "hi");
         request.ppl = &ppl;
         torv_input_s input = OneRequest(request);
         return torv_ppl(handle, &input, &recorder);
       },
       {"Init(LmParams)", "DoPrefill", "DoDecode", "DoDecode", "DoPrefillPpl"}},
      {"a feed behind an omni conversation",
       TORV_MODEL_OMNI,
       [](torv_handle_t handle, CallbackRecorder& recorder) {
         // torv_omni is synchronous, so it runs on its own thread; that lets the test go on while
         // the call sits in prefill.
         return std::async(std::launch::async, [handle, &recorder] {
           torv_input_s input = OneRequest(prompt);
           return torv_omni(handle, &input, &recorder);
         });
       },
       [](torv_handle_t handle, CallbackRecorder&) {
         return torv_omni_feed_text_online(handle, "system", "user");
       },
       {"Init(OmniParams)", "DoOmniProcess", "DoPrefill", "DoDecode", "DoDecode", "Reset",
        "LoadTextOnline"}},
  };
  for (const Case& c : cases) {
    Gate first_may_go;
    // Completes only when both the first prefill and the test thread have arrived.
    Rendezvous first_in_prefill(2);
    std::atomic<int> prefills{0};
    FakeModelFactory factory([&](int) {
      FakeScript script;
      script.pieces = {"x"};
      script.on_prefill = [&](const lm_model::LmInput&) {
        // Post-increment makes only the first prefill see 0 and block. The second call's prefill
        // runs straight through once it gets the instance.
        if (prefills++ == 0) {
          first_in_prefill.ArriveAndWait();
          first_may_go.Wait();
        }
      };
      return script;
    });
    Engine engine(c.type);
    ASSERT_EQ(engine.init_rc(), 0) << c.name;
    CallbackRecorder first_recorder;
    CallbackRecorder second_recorder;
    std::future<int32_t> first = c.first(engine.handle(), first_recorder);
    // Stops the row if the first request never reaches its prefill.
    ASSERT_TRUE(first_in_prefill.ArriveAndWait()) << c.name;
    auto second =
        std::async(std::launch::async, [&] { return c.second(engine.handle(), second_recorder); });
    // After 100 ms the second call must still be pending. A ready future would mean both calls ran
    // on the instance together.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << c.name << ": the second call ran while the first request held the instance";
    first_may_go.Open();
    EXPECT_EQ(second.get(), 0) << c.name;
    if (first.valid()) {
      EXPECT_EQ(first.get(), 0) << c.name;
    }
    // Destroy waits for calls in progress, so the traces and call lists read below are complete.
    ASSERT_EQ(torv_destroy(engine.handle_ptr()), 0) << c.name;
    EXPECT_EQ(first_recorder.Trace(0), "S:first R:x F:") << c.name;
    Strings calls = factory.Model(0)->Calls();
    // Trims to the expected length. For example, the perplexity row compares five entries and
    // ignores anything logged after DoPrefillPpl.
    calls.resize(std::min(calls.size(), c.calls.size()));
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// What the callback of a row calls, on which handle, and what that call returns.
struct FromCallback {
  torv_handle_t own = nullptr;
  torv_handle_t other = nullptr;
  std::function<int32_t(FromCallback&)> call;
  // -99 is a sentinel showing that the call never ran.
  std::atomic<int32_t> rc{-99};
  CallbackRecorder recorder;
  CallbackRecorder other_recorder;

  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<FromCallback*>(userdata);
    // The nested call runs once per request, at START, from inside the result callback; the event
    // is then recorded as usual.
    if (state == TORV_STATE_START) self->rc = self->call(*self);
    CallbackRecorder::Callback(result, state, &self->recorder);
  }
};

TEST(FacadeMisuse, CallsFromTheCallbackAreRefusedInsteadOfWaitingForThemselves) {
  static const torv_ppl_params_s ppl{false, 1, 16, 8, "corpus.txt", "model.zrm"};
  struct Case {
    const char* name;
    torv_model_type_e type;
    std::function<int32_t(FromCallback&)> call;
    int32_t rc;
    std::string message;  // empty: nothing refused
  };
  // Passes userdata through unchanged, so nested requests on the own handle report to the same
  // FromCallback.
  const auto prompt_to = [](torv_handle_t handle, void* userdata, bool async) {
    torv_request_s request = PromptRequest(0, "again");
    torv_input_s input = OneRequest(request);
    return async ? torv_infer_async(handle, &input, userdata)
                 : torv_infer(handle, &input, userdata);
  };
  // Every call on the callback's own handle is refused with 1 and a message naming the function.
  // torv_abort returns 0 without a message, and a request on another handle is served.
  const std::vector<Case> cases = {
      {"torv_infer", TORV_MODEL_QWEN, [&](FromCallback& f) { return prompt_to(f.own, &f, false); },
       1, "torv_infer cannot be called from the result callback of its own handle"},
      {"torv_infer_async", TORV_MODEL_QWEN,
       [&](FromCallback& f) { return prompt_to(f.own, &f, true); }, 1,
       "torv_infer_async cannot be called from the result callback of its own handle"},
      {"torv_destroy", TORV_MODEL_QWEN, [](FromCallback& f) { return torv_destroy(&f.own); }, 1,
       "torv_destroy cannot be called from the result callback of its own handle"},
      {"torv_ppl", TORV_MODEL_INTERNLM,
       [](FromCallback& f) {
         torv_request_s request = PromptRequest(0, "hi");
         request.ppl = &ppl;
         torv_input_s input = OneRequest(request);
         return torv_ppl(f.own, &input, &f);
       },
       1, "torv_ppl cannot be called from the result callback of its own handle"},
      {"torv_omni", TORV_MODEL_OMNI,
       [](FromCallback& f) {
         torv_request_s request = PromptRequest(0, "hi");
         torv_input_s input = OneRequest(request);
         return torv_omni(f.own, &input, &f);
       },
       1, "torv_omni cannot be called from the result callback of its own handle"},
      {"a feed", TORV_MODEL_OMNI,
       [](FromCallback& f) { return torv_omni_feed_text_online(f.own, "s", "u"); }, 1,
       "torv_omni_feed_text_online cannot be called from the result callback of its own handle"},
      {"torv_abort", TORV_MODEL_QWEN, [](FromCallback& f) { return torv_abort(f.own); }, 0, ""},
      {"another handle's request", TORV_MODEL_QWEN,
       [&](FromCallback& f) { return prompt_to(f.other, &f.other_recorder, false); }, 0, ""},
  };
  for (const Case& c : cases) {
    FakeModelFactory factory(FakeScript{});
    Engine engine(c.type, &FromCallback::Callback);
    // A second, separate engine shows that only calls on the callback's own handle are refused.
    Engine other(TORV_MODEL_QWEN);
    ASSERT_EQ(engine.init_rc(), 0) << c.name;
    FromCallback from_callback;
    from_callback.own = engine.handle();
    from_callback.other = other.handle();
    from_callback.call = c.call;
    LogCapture log;
    torv_request_s request = PromptRequest(0, "hi");
    torv_input_s input = OneRequest(request);
    // A call that waited for its own running request would hang. The 30 s deadline turns that into
    // a failure rather than a stuck test program.
    const int32_t rc = ReturnsWithin(std::chrono::seconds(30), [&] {
      return c.type == TORV_MODEL_OMNI ? torv_omni(engine.handle(), &input, &from_callback)
                                       : torv_infer(engine.handle(), &input, &from_callback);
    });
    // The outer request succeeds even though its callback's nested call was refused.
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_EQ(from_callback.rc.load(), c.rc) << c.name << "\n" << log.Dump();
    // The default script streams no pieces, so each row, torv_abort included, expects only START
    // then FINISH.
    EXPECT_EQ(from_callback.recorder.Trace(0), "S:first F:") << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.HasFragment(c.message)) << c.name << "\n" << log.Dump();
    }
    // A destroy refused from the callback must leave the handle set.
    EXPECT_NE(engine.handle(), nullptr) << c.name << ": the handle was released from its callback";
  }
}

// Destroy issued while a request sits in prefill must not return until that request has finished
// and delivered its events.
TEST(FacadeMisuse, DestroyWaitsForCallsInProgressOnOtherThreads) {
  Gate may_finish;
  Rendezvous in_prefill(2);
  FakeModelFactory factory([&](int) {
    FakeScript script;
    script.pieces = {"a"};
    script.on_prefill = [&](const lm_model::LmInput&) {
      in_prefill.ArriveAndWait();
      may_finish.Wait();
    };
    return script;
  });
  Engine engine(TORV_MODEL_QWEN);
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input = OneRequest(request);
  auto answer = std::async(std::launch::async,
                           [&] { return torv_infer(engine.handle(), &input, &recorder); });
  ASSERT_TRUE(in_prefill.ArriveAndWait());
  torv_handle_t handle = engine.handle();
  // Destroys through a local copy of the handle, so the nulling checked below is seen without
  // touching the Engine's own copy.
  auto destroy = std::async(std::launch::async, [&] { return torv_destroy(&handle); });
  // Still pending after 100 ms shows that destroy is waiting for the running request.
  EXPECT_EQ(destroy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the handle was released under a running request";
  may_finish.Open();
  EXPECT_EQ(answer.get(), 0);
  EXPECT_EQ(destroy.get(), 0);
  // A successful destroy clears the handle it was given.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(recorder.Trace(0), "S:first R:a F:");
  *engine.handle_ptr() = nullptr;  // released above
}

}  // namespace
}  // namespace torv::testing
