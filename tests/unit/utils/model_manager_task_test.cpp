// ModelManager, inference tasks: flushes in order, backend masks and schedules, synchronous and
// asynchronous runs of real data, and every runtime failure as the manager's message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "unit/utils/model_manager_fixture.h"
#include "utils/log.h"

namespace torv::testing {
namespace {

using utils::InferBackend;
using utils::InferParam;
using utils::ModelManager;

// Elements per tensor: both inputs and both outputs of the copy model hold this many floats, so
// each comparison below covers 64 bytes with 4-byte floats.
constexpr uint32_t kElements = 16;

// A manager over a pack of one copy model ("copy": inputs x0, x1 → outputs y0, y1) in the unique
// layout.
class ModelManagerTaskTest : public ModelManagerFixture {
 protected:
  // Writes the one-model pack and initialises a fresh manager from it. It then keeps pointers to
  // that manager's input and output tensor tables. Any nonzero return stops the test at that step.
  void SetUp() override {
    ModelManagerFixture::SetUp();
    const std::string path = Write(
        "copy.zrm", {FloatModel("copy", "copy", {kElements, kElements}, {kElements, kElements})});
    manager_ = std::make_unique<ModelManager>();
    ASSERT_EQ(manager_->Init(Info("copy_pack", path)), 0);
    ASSERT_EQ(manager_->GetInputTensors("copy", &inputs_), 0);
    ASSERT_EQ(manager_->GetOutputTensors("copy", &outputs_), 0);
  }
  void TearDown() override {
    // Callbacks release their tasks on a runtime thread after the test saw their promise.
    EXPECT_TRUE(WaitForTasksReleased());
    // Destroyed only after the wait, so no callback is still calling into it; the fixture's own
    // teardown comes next, and ExpectNothingLeft checks only after both are gone.
    manager_.reset();
    ModelManagerFixture::TearDown();
    ExpectNothingLeft();
  }

  // Views the i-th tensor's mapped memory as floats; i is 0 or 1, the copy model's two tensors on
  // each side.
  float* Input(size_t i) { return static_cast<float*>((*inputs_)[i].mem.virt_addr); }
  float* Output(size_t i) { return static_cast<float*>((*outputs_)[i].mem.virt_addr); }
  // Gives every element a distinct value, base + t*100 + i: with base 1.5, element 3 of input 1 is
  // 104.5. A copy that swaps tensors or shifts elements therefore fails the comparison.
  void FillInputs(float base) {
    for (size_t t = 0; t < 2; ++t) {
      for (uint32_t i = 0; i < kElements; ++i) Input(t)[i] = base + static_cast<float>(t * 100 + i);
    }
  }
  // Compares bytes, so the copy must be exact; input 0 pairs with output 0 and input 1 with output
  // 1.
  bool OutputsMatchInputs() {
    return std::memcmp(Input(0), Output(0), kElements * sizeof(float)) == 0 &&
           std::memcmp(Input(1), Output(1), kElements * sizeof(float)) == 0;
  }

  std::unique_ptr<ModelManager> manager_;
  std::vector<zrDNNTensor>* inputs_ = nullptr;
  std::vector<zrDNNTensor>* outputs_ = nullptr;
};

// The clean flush pushes the CPU writes to the device before the run, and the invalidate after it
// lets the CPU read what the run wrote; an empty index list means every tensor.
TEST_F(ModelManagerTaskTest, SyncRunCopiesRealDataBetweenFlushes) {
  FillInputs(1.5f);
  ASSERT_EQ(manager_->FlushInputMem("copy", utils::kClean, {}), 0);
  void* task = nullptr;
  ASSERT_EQ(manager_->InferTaskSync("copy", &task, InferParam{}, -1), 0);
  ASSERT_EQ(manager_->FlushOutputMem("copy", utils::kInvalidate, {}), 0);
  EXPECT_TRUE(OutputsMatchInputs());
  EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0);
}

TEST_F(ModelManagerTaskTest, FlushesTheListedTensorsInTheirOrderAndNoOthers) {
  // Recording starts here, so the log holds only these two calls' flushes. The listed inputs come
  // first, in the given order 1 then 0. Both outputs follow in index order, because their list is
  // empty: four entries in all.
  zr::testing::StartFlushLog();
  ASSERT_EQ(manager_->FlushInputMem("copy", utils::kClean, {1, 0}), 0);
  ASSERT_EQ(manager_->FlushOutputMem("copy", utils::kInvalidate, {}), 0);
  const auto flushes = zr::testing::TakeFlushLog();
  ASSERT_EQ(flushes.size(), 4u);
  // Each flush must cover exactly the tensor's mapped range: inputs go toward the device, outputs
  // toward the CPU.
  const std::pair<const zrDNNTensor*, int> expected[] = {{&(*inputs_)[1], ZRDTX_FLUSH_TO_DEVICE},
                                                         {&(*inputs_)[0], ZRDTX_FLUSH_TO_DEVICE},
                                                         {&(*outputs_)[0], ZRDTX_FLUSH_TO_CPU},
                                                         {&(*outputs_)[1], ZRDTX_FLUSH_TO_CPU}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(flushes[i].virt_addr, expected[i].first->mem.virt_addr) << "flush " << i;
    EXPECT_EQ(flushes[i].size, expected[i].first->mem.size) << "flush " << i;
    EXPECT_EQ(flushes[i].flag, expected[i].second) << "flush " << i;
  }
}

TEST_F(ModelManagerTaskTest, FlushRefusesUnknownModelsIndicesAndTypes) {
  struct Case {
    std::function<int32_t()> flush;
    const char* message;
  };
  // Each case must return -1 and log its message at level 4 under mod_mgr. Indices are checked
  // against the model's tensor count, so with 2 tensors both 2 and -1 fall outside. An unknown
  // FlushType value 5 is refused by name.
  const Case cases[] = {
      {[&] { return manager_->FlushInputMem("absent", utils::kClean, {}); },
       "flush tensors not found! model_name is: absent."},
      {[&] {
         // One bad index fails the call even after a valid one.
         return manager_->FlushOutputMem("copy", utils::kInvalidate, {0, 2});
       },
       "flush index 2 is out of range for model[copy] with 2 tensors"},
      {[&] { return manager_->FlushInputMem("copy", utils::kClean, {-1}); },
       "flush index -1 is out of range for model[copy] with 2 tensors"},
      {[&] { return manager_->FlushInputMem("copy", static_cast<utils::FlushType>(5), {}); },
       "flush type 5 not support!"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so a matched message can only come from this case's call.
    LogCapture log;
    EXPECT_EQ(c.flush(), -1) << c.message;
    EXPECT_TRUE(log.Has(c.message, "mod_mgr", 4)) << log.Dump();
  }
}

TEST_F(ModelManagerTaskTest, BackendsBecomeTheMaskAndParamsTheSchedule) {
  struct Case {
    std::vector<InferBackend> backends;
    uint64_t mask;
    std::vector<std::string> debug_lines;
  };
  // The mask ORs the bit of each known backend: Core0 and Core1 give 3, and an empty list gives
  // ZRDTX_BACKEND_ANY. The value 9 adds no bit but is still logged, so the last case's mask is
  // just CORE0. The debug lines name each backend by its list position and numeric value.
  const Case cases[] = {
      {{}, ZRDTX_BACKEND_ANY, {}},
      {{utils::kBackendCore0, utils::kBackendCore1}, 3, {"backend 0: 2", "backend 1: 3"}},
      {{utils::kBackendCore3}, ZRDTX_BACKEND_CORE3, {"backend 0: 5"}},
      {{utils::kBackendDefault, utils::kBackendCore2},
       ZRDTX_BACKEND_ANY | ZRDTX_BACKEND_CORE2,
       {"backend 0: 1", "backend 1: 4"}},
      {{static_cast<InferBackend>(9), utils::kBackendCore0},
       ZRDTX_BACKEND_CORE0,
       {"backend 0: 9", "backend 1: 2"}},
  };
  for (const Case& c : cases) {
    InferParam param;
    param.priority = 254;
    // The signed -2 reaches the schedule's unsigned id sign-extended, as 0xFFFFFFFFFFFFFFFE, which
    // is ~1.
    param.sched_id = -2;
    param.sched_device = 3;
    param.backends = c.backends;
    LogCapture log;
    void* task = nullptr;
    ASSERT_EQ(manager_->InferTaskSync("copy", &task, param, -1), 0) << log.Dump();
    // Reads back what the runtime's testing hooks received for this submission, so each case is
    // checked against its own run.
    const zrDTXTaskSchedule schedule = zr::testing::LastSubmittedSchedule();
    EXPECT_EQ(schedule.backend_mask, c.mask);
    EXPECT_EQ(schedule.priority, 254);
    EXPECT_EQ(schedule.id, ~uint64_t{1}) << "the id is sign-extended";
    EXPECT_EQ(schedule.device, 3);
    for (const std::string& line : c.debug_lines) {
      EXPECT_TRUE(log.Has(line, "mod_mgr", 1)) << line << "\n" << log.Dump();
    }
    EXPECT_TRUE(log.Has("Submit task success.", "mod_mgr", 1));
    // Released inside the loop, so each case's task is gone before the next case submits.
    EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0);
  }
}

// kBackendNone adds no bit, and the runtime refuses the empty mask at submission. Both the runtime
// call's message and the manager's wrapper message are logged. Releasing the handle afterwards
// still returns 0.
TEST_F(ModelManagerTaskTest, BackendNoneGivesAnEmptyMaskThatTheRuntimeRefuses) {
  InferParam param;
  param.backends = {utils::kBackendNone};
  LogCapture log;
  void* task = nullptr;
  EXPECT_EQ(manager_->InferTaskSync("copy", &task, param, -1), -1);
  EXPECT_TRUE(log.Has("zrDTXSubmitTask for model[copy] failed!", "mod_mgr", 4)) << log.Dump();
  EXPECT_TRUE(log.Has("SubmitInferTask for model[copy] failed!", "mod_mgr", 4)) << log.Dump();
  EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0);
}

TEST_F(ModelManagerTaskTest, AFailingWaitLeavesTheTaskForTheCallerToRelease) {
  // With tasks paused the run cannot finish, so a wait bounded by 20 fails, yet the handle is set
  // and left to the caller.
  zr::testing::PauseTasks();
  void* task = nullptr;
  {
    LogCapture log;
    EXPECT_EQ(manager_->InferTaskSync("copy", &task, InferParam{}, 20), -1);
    EXPECT_TRUE(log.Has("zrDTXWaitTaskDone for model[copy] failed!", "mod_mgr", 4)) << log.Dump();
  }
  ASSERT_NE(task, nullptr);
  // Resumed before releasing. The first release succeeds; a second one on the same handle reaches
  // the runtime, which refuses it.
  zr::testing::ResumeTasks();
  EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0);
  LogCapture log;
  EXPECT_EQ(manager_->ReleaseTaskHandle(task), -1) << "released twice";
  EXPECT_TRUE(log.Has("zrDTXReleaseTask failed!", "mod_mgr", 4)) << log.Dump();
}

TEST_F(ModelManagerTaskTest, AsyncRunCallsBackOffTheSubmittingThreadWithTheModelName) {
  FillInputs(7.0f);
  // The callback runs on a runtime thread. The promise carries back the flush status when the task
  // succeeded, otherwise the task's own status.
  std::promise<std::pair<int32_t, std::string>> done;
  std::thread::id callback_thread;
  void* task = nullptr;
  ASSERT_EQ(manager_->InferTaskAsync("copy", &task, InferParam{},
                                     [&](void* finished, int32_t status, const std::string& name) {
                                       callback_thread = std::this_thread::get_id();
                                       // The outputs are invalidated inside the callback, before
                                       // the promise is set, so the test thread reads final data
                                       // once get() returns.
                                       const int32_t flushed =
                                           manager_->FlushOutputMem(name, utils::kInvalidate, {});
                                       done.set_value({status == 0 ? flushed : status, name});
                                       // Released after set_value, which is why TearDown waits for
                                       // releases before destroying the manager.
                                       manager_->ReleaseTaskHandle(finished);
                                     }),
            0);
  const auto [status, name] = done.get_future().get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(name, "copy");
  // Shows the callback did not run inline on the submitting thread.
  EXPECT_NE(callback_thread, std::this_thread::get_id());
  EXPECT_TRUE(OutputsMatchInputs());
}

// The models' flow: the callback fulfils the promise and only then releases its task, while the
// request thread already submits the next run with a new callable.
TEST_F(ModelManagerTaskTest, BackToBackAsyncRunsReplaceTheCallableSafely) {
  // 200 runs with new inputs each time: a stale result or a late callback from an earlier run
  // would break the comparison.
  for (int run = 0; run < 200; ++run) {
    FillInputs(static_cast<float>(run));
    ASSERT_EQ(manager_->FlushInputMem("copy", utils::kClean, {}), 0);
    // Shared with the callback by value, so the promise outlives this iteration while the callback
    // still releases its task after set_value.
    auto done = std::make_shared<std::promise<int32_t>>();
    void* task = nullptr;
    InferParam param;
    // Cycles through the four cores: run 5 uses kBackendCore0 + 1.
    param.backends = {static_cast<InferBackend>(utils::kBackendCore0 + run % 4)};
    ASSERT_EQ(manager_->InferTaskAsync(
                  "copy", &task, param,
                  [this, done](void* finished, int32_t status, const std::string& name) {
                    if (status == 0)
                      status = manager_->FlushOutputMem(name, utils::kInvalidate, {});
                    done->set_value(status);
                    manager_->ReleaseTaskHandle(finished);
                  }),
              0);
    // Blocks until this run's callback fires, so the next FillInputs cannot overwrite inputs of a
    // run still going.
    ASSERT_EQ(done->get_future().get(), 0);
    ASSERT_TRUE(OutputsMatchInputs()) << "run " << run;
  }
}

// Runtime failures on the task road, each as the manager's message and a failure status.
TEST_F(ModelManagerTaskTest, RuntimeFailuresOfTheTaskRoadAreLoggedByNameAndFailTheCall) {
  using zr::testing::Call;
  // Each case arms one failure of one runtime call, then makes the manager request that reaches
  // it. It expects -1 and every listed message at level 4. Inference and submission failures log
  // both the runtime call and the manager wrapper, in sync and async runs alike.
  struct Case {
    Call call;
    bool async;
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      {Call::kDNNInferV2,
       false,
       {"zrDNNInferV2 for model[copy] failed!", "InferModel for model[ copy ] failed!"}},
      {Call::kDNNInferV2,
       true,
       {"zrDNNInferV2 for model[copy] failed!", "InferModel for model[ copy ] failed!"}},
      {Call::kDTXSubmitTask,
       false,
       {"zrDTXSubmitTask for model[copy] failed!", "SubmitInferTask for model[copy] failed!"}},
      {Call::kDTXSubmitTask,
       true,
       {"zrDTXSubmitTask for model[copy] failed!", "SubmitInferTask for model[copy] failed!"}},
      {Call::kDTXWaitTaskDone, false, {"zrDTXWaitTaskDone for model[copy] failed!"}},
      {Call::kDTXSetTaskDoneCb, true, {"zrDTXSetTaskDoneCb for model[copy] failed!"}},
      {Call::kDTXMemFlush, false, {"zrDTXMemFlush failed!"}},
  };
  for (const Case& c : cases) {
    const std::string label =
        std::string(zr::testing::CallName(c.call)) + (c.async ? " async" : " sync");
    LogCapture log;
    // Armed after the capture starts and cleared right after the call, so the cleanup release
    // below runs with no injected fault.
    zr::testing::FailCall(c.call, 1, 13);
    void* task = nullptr;
    int32_t ret = 0;
    // A MemFlush fault is reached through a flush, not an inference.
    if (c.call == Call::kDTXMemFlush) {
      ret = manager_->FlushInputMem("copy", utils::kClean, {});
    } else if (c.async) {
      ret = manager_->InferTaskAsync("copy", &task, InferParam{},
                                     [](void*, int32_t, const std::string&) {});
    } else {
      ret = manager_->InferTaskSync("copy", &task, InferParam{}, -1);
    }
    zr::testing::ResetFaults();
    EXPECT_EQ(ret, -1) << label;
    for (const char* message : c.messages) {
      EXPECT_TRUE(log.Has(message, "mod_mgr", 4)) << label << ": " << message << "\n" << log.Dump();
    }
    // A failure can leave a handle behind, as a failed wait does, and it must still release
    // cleanly.
    if (task != nullptr) {
      EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0) << label;
    }
  }
}

TEST_F(ModelManagerTaskTest, AFailedTaskReachesTheSyncCallerAndTheAsyncCallback) {
  // Here the task itself fails, not a runtime call. The sync caller gets -1 and the wait message,
  // matched without a module or level. The async callback receives FailTask's second argument, 22,
  // as its status.
  zr::testing::FailTask(1, 21);
  void* task = nullptr;
  {
    LogCapture log;
    EXPECT_EQ(manager_->InferTaskSync("copy", &task, InferParam{}, -1), -1);
    EXPECT_TRUE(log.Has("zrDTXWaitTaskDone for model[copy] failed!")) << log.Dump();
    EXPECT_EQ(manager_->ReleaseTaskHandle(task), 0);
  }
  zr::testing::FailTask(1, 22);
  std::promise<int32_t> done;
  task = nullptr;
  ASSERT_EQ(manager_->InferTaskAsync("copy", &task, InferParam{},
                                     [&](void* finished, int32_t status, const std::string&) {
                                       // This callback releases before set_value; the test then
                                       // only reads the status.
                                       manager_->ReleaseTaskHandle(finished);
                                       done.set_value(status);
                                     }),
            0);
  EXPECT_EQ(done.get_future().get(), 22);
}

TEST_F(ModelManagerTaskTest, InferModelRefusesAModelWithoutItsTensors) {
  LogCapture log;
  void* task = nullptr;
  // A model the manager doesn't know has no tensors, so inference fails and both the lookup and
  // the wrapper messages are logged.
  EXPECT_EQ(manager_->InferTaskSync("absent", &task, InferParam{}, -1), -1);
  EXPECT_TRUE(log.Has("tensors not found! model_name is: absent.", "mod_mgr", 4)) << log.Dump();
  EXPECT_TRUE(log.Has("InferModel for model[ absent ] failed!", "mod_mgr", 4)) << log.Dump();
  (*inputs_).pop_back();
  EXPECT_EQ(manager_->InferModel("copy", &task), -1) << "a short tensor table reached the runtime";
  EXPECT_EQ(task, nullptr);
}

}  // namespace
}  // namespace torv::testing
