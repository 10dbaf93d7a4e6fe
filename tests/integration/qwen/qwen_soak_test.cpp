// A bounded soak of the C interface on real packs: four handles on one pack, each driven by its own
// thread with a random mix of synchronous and asynchronous requests, resets, calls from the result
// callback, teardown while requests run and reopening; a fifth thread aborts answers at random.
// Every request that a call accepted must end with exactly one FINISH or ERROR, every refused one
// with no callback at all; the sanitizer builds add that nothing leaks and nothing races.
//
// TORV_SOAK_SECONDS sets how long the drivers run (default 15).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>

#include "qwen_test_util.h"
#include "support/requests.h"
#include "torv.h"

namespace torv::testing {
namespace {

// What one submitted request received, and what its callback does besides recording.
struct Ticket {
  enum class FromCallback { kNothing, kInferOwnHandle, kAsyncOwnHandle, kDestroyOwnHandle };

  torv_handle_t handle = nullptr;
  int32_t submit_rc = -99;
  size_t stop_after = 0;  // pieces after which the callback aborts; 0 never
  FromCallback from_callback = FromCallback::kNothing;

  std::atomic<int> starts{0};
  std::atomic<int> pieces{0};
  std::atomic<int> finishes{0};
  std::atomic<int> errors{0};
  std::atomic<int> late_callbacks{0};       // anything after the request ended
  std::atomic<int> unrefused_reentries{0};  // calls from the callback that were served

  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<Ticket*>(userdata);
    if (self->finishes + self->errors > 0) ++self->late_callbacks;
    switch (state) {
      case TORV_STATE_START:
        ++self->starts;
        self->Reenter();
        [[fallthrough]];
      case TORV_STATE_RUNNING:
        if (result->text == nullptr) ++self->late_callbacks;
        if (static_cast<size_t>(++self->pieces) == self->stop_after) torv_abort(self->handle);
        break;
      case TORV_STATE_FINISH: ++self->finishes; break;
      case TORV_STATE_ERROR: ++self->errors; break;
    }
  }

  // Calls that would wait for this very request; each must be refused.
  void Reenter() {
    torv_request_s request = PromptRequest(0, "again");
    const torv_input_s input{1, &request};
    int32_t rc = 1;
    switch (from_callback) {
      case FromCallback::kNothing: return;
      case FromCallback::kInferOwnHandle: rc = torv_infer(handle, &input, nullptr); break;
      case FromCallback::kAsyncOwnHandle: rc = torv_infer_async(handle, &input, nullptr); break;
      case FromCallback::kDestroyOwnHandle: {
        torv_handle_t own = handle;
        rc = torv_destroy(&own);
        break;
      }
    }
    if (rc != 1) ++unrefused_reentries;
  }
};

class QwenSoak : public ::testing::Test {
 protected:
  static constexpr int kHandles = 4;

  void SetUp() override {
    PackOptions options;
    options.chunk = 8;
    options.cache = 64;
    pack_ = BuildPack(dir_, options);
    tokenizer_ = QwenTokenizerDir();
    const char* seconds = std::getenv("TORV_SOAK_SECONDS");
    seconds_ = seconds != nullptr ? std::atoi(seconds) : 15;
  }

  torv_handle_t Open() {
    torv_common_params_s params = torv_create_default_param();
    params.model_type = TORV_MODEL_QWEN;
    params.zrm_path = pack_.c_str();
    params.tokenizer_path = tokenizer_.c_str();
    torv_handle_t handle = nullptr;
    EXPECT_EQ(torv_init(&params, &Ticket::Callback, &handle), 0);
    return handle;
  }

  // One open handle's life under a random mix of calls until the deadline, then its teardown.
  void Drive(int slot, std::chrono::steady_clock::time_point deadline) {
    std::mt19937 random(static_cast<uint32_t>(1000 + slot));
    const char* const prompts[] = {"hi", "Tell me about the sea.", "1 2 3", ""};
    int round = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      Ticket& ticket = tickets_[slot].emplace_back();
      ticket.handle = handles_[slot];
      // Short answers: the time goes to many requests rather than a few long ones.
      ticket.stop_after = 1 + random() % 8;
      ticket.from_callback = static_cast<Ticket::FromCallback>(random() % 4);
      torv_request_s request = PromptRequest(0, prompts[random() % 4]);
      request.clear_history = random() % 3 == 0;
      const torv_input_s input{1, &request};
      // Teardown reloads the tokenizer, which is slow under the sanitizers: once per handle.
      switch (++round == 2 + slot ? 3 : random() % 3) {
        case 0: ticket.submit_rc = torv_infer(handles_[slot], &input, &ticket); break;
        case 1: ticket.submit_rc = torv_infer_async(handles_[slot], &input, &ticket); break;
        case 2: {
          // Two requests on one instance: the second waits for the first.
          ticket.submit_rc = torv_infer_async(handles_[slot], &input, &ticket);
          Ticket& second = tickets_[slot].emplace_back();
          second.handle = handles_[slot];
          second.submit_rc = torv_infer(handles_[slot], &input, &second);
          break;
        }
        case 3: ticket.submit_rc = TeardownUnderRequests(slot, ticket, input); break;
      }
    }
    std::unique_lock<std::shared_mutex> closing(slot_mutex_[slot]);
    EXPECT_EQ(torv_destroy(&handles_[slot]), 0);
  }

  // Destroys the handle while an asynchronous request and a synchronous one of another thread
  // run, then opens it again.
  int32_t TeardownUnderRequests(int slot, Ticket& async_ticket, const torv_input_s& input) {
    const int32_t rc = torv_infer_async(handles_[slot], &input, &async_ticket);
    Ticket& sync_ticket = tickets_[slot].emplace_back();
    sync_ticket.handle = handles_[slot];
    std::atomic<bool> returned{false};
    std::thread other([&] {
      sync_ticket.submit_rc = torv_infer(handles_[slot], &input, &sync_ticket);
      returned = true;
    });
    // Teardown comes while the synchronous request runs, unless it ended before it ran.
    while (sync_ticket.starts + sync_ticket.errors == 0 && !returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_lock<std::shared_mutex> closing(slot_mutex_[slot]);
    EXPECT_EQ(torv_destroy(&handles_[slot]), 0);
    other.join();
    handles_[slot] = Open();
    return rc;
  }

  // Aborts the answers of a random handle now and then, as an application's stop button would.
  void AbortAtRandom(std::chrono::steady_clock::time_point deadline) {
    std::mt19937 random(7);
    while (std::chrono::steady_clock::now() < deadline) {
      const int slot = static_cast<int>(random() % kHandles);
      {
        std::shared_lock<std::shared_mutex> alive(slot_mutex_[slot]);
        if (handles_[slot] != nullptr) {
          EXPECT_EQ(torv_abort(handles_[slot]), 0);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 40));
    }
  }

  TempDir dir_;
  std::string pack_;
  std::string tokenizer_;
  int seconds_ = 15;
  torv_handle_t handles_[kHandles] = {};
  // Held shared by the aborting thread while it uses a handle, exclusively by its driver while
  // the handle is destroyed or opened.
  std::shared_mutex slot_mutex_[kHandles];
  std::deque<Ticket> tickets_[kHandles];
};

TEST_F(QwenSoak, EveryAcceptedRequestEndsOnceAndEveryRefusedOneNever) {
  // Opened first, side by side: loading takes long under the sanitizers, and the drivers' time is
  // for calls.
  std::vector<std::thread> openers;
  for (torv_handle_t& handle : handles_) openers.emplace_back([&] { handle = Open(); });
  for (auto& opener : openers) opener.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
  std::vector<std::thread> threads;
  for (int slot = 0; slot < kHandles; ++slot) {
    threads.emplace_back([this, slot, deadline] { Drive(slot, deadline); });
  }
  threads.emplace_back([this, deadline] { AbortAtRandom(deadline); });
  for (auto& thread : threads) thread.join();

  size_t accepted = 0;
  for (int slot = 0; slot < kHandles; ++slot) {
    for (const Ticket& t : tickets_[slot]) {
      const std::string what = "handle " + std::to_string(slot) + ", request " +
                               std::to_string(&t - &tickets_[slot].front());
      EXPECT_EQ(t.late_callbacks.load(), 0) << what;
      EXPECT_EQ(t.unrefused_reentries.load(), 0) << what;
      if (t.submit_rc == 0) {
        ++accepted;
        EXPECT_EQ(t.finishes + t.errors, 1) << what;
        EXPECT_LE(t.starts.load(), 1) << what;
      } else {
        EXPECT_EQ(t.starts + t.finishes + t.errors, 0) << what;
      }
    }
  }
  EXPECT_GT(accepted, 0u);
  std::printf("soak: %zu requests accepted in %d s\n", accepted, seconds_);
}

}  // namespace
}  // namespace torv::testing
