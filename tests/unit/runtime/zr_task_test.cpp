// Tasks of the host runtime: creation with checked descriptors, the four virtual cores and their
// priorities, waits, callbacks, release, and injected task faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "support/log_capture.h"
#include "support/test_packs.h"

namespace {

using torv::testing::LogCapture;
using zr::testing::ReadTaskCounters;

// Copy-model tensors hold 64 floats, which is 256 bytes; the "small" descriptor in the InferV2
// test is one byte short of this, which gives the 255/256 message it expects.
constexpr uint32_t kCopyElements = 64;
// Every tensor of the add model holds this many floats, so each eltwise buffer is 400000 bytes;
// twelve of them are allocated in the last test.
constexpr uint32_t kEltwiseElements = 100000;

// Polls every 1 ms and returns true as soon as the condition holds; it returns false only once 20
// seconds have passed with the condition still false, so callers wrap it in ASSERT_TRUE rather
// than hang.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

zrDTXTaskSchedule Schedule(uint64_t mask, int32_t priority = 0) {
  // Value-initialised so that every field not set below is zero; the priority defaults to 0.
  zrDTXTaskSchedule schedule{};
  schedule.priority = priority;
  schedule.backend_mask = mask;
  return schedule;
}

// Completion records: which tag finished, in which order, on which thread, with what status.
struct Recorder {
  // A single completion: the slot's tag, the status the runtime passed, and the thread the
  // callback ran on.
  struct Entry {
    int tag;
    int status;
    std::thread::id thread;
  };
  // Guards entries, because Callback runs on a runtime thread while the test thread reads the
  // records.
  std::mutex mutex;
  std::vector<Entry> entries;

  // Passed to the runtime as the callback's user pointer, so it must outlive the task's
  // completion; tests keep it on the stack or in a vector sized before any submission.
  struct Slot {
    Recorder* recorder;
    int tag;
  };
  // Turns the user pointer back into the Slot and appends that slot's tag under the recorder's
  // lock, so entries stay in completion order.
  static void Callback(zrDTXTaskHandle, int status, void* user) {
    auto* slot = static_cast<Slot*>(user);
    std::lock_guard<std::mutex> lock(slot->recorder->mutex);
    slot->recorder->entries.push_back({slot->tag, status, std::this_thread::get_id()});
  }
  // Returns a locked copy of the tags in completion order, for comparison against an expected
  // sequence.
  std::vector<int> Tags() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> tags;
    for (const Entry& e : entries) tags.push_back(e.tag);
    return tags;
  }
};

// One accelerator buffer holding a tensor.
struct Buffer {
  // Zero-initialised; the destructor frees only while virt_addr is non-null, so tests that free
  // the memory themselves null it first to avoid a second free.
  zrDNNTensor tensor{};
  explicit Buffer(uint64_t bytes) { EXPECT_EQ(zrDTXMallocCached(&tensor.mem, bytes, 0), ZR_OK); }
  ~Buffer() {
    if (tensor.mem.virt_addr != nullptr) zrDTXFree(&tensor.mem);
  }
  // Views the allocation as floats; the tests size every buffer as a whole number of floats.
  float* floats() { return static_cast<float*>(tensor.mem.virt_addr); }
};

// The pack is built once per suite and its three model handles are shared; tasks_ collects every
// task a test owns so TearDown can release it.
class ZrTaskTest : public ::testing::Test {
 protected:
  // Writes a pack with a 1x64 copy model (x to y), a noop model without tensors, and an add
  // eltwise model with two 100000-element inputs; it then loads the pack from that one file and
  // looks each model up by name.
  static void SetUpTestSuite() {
    dir_ = new torv::testing::TempDir();
    zr::pack::ModelEntry copy = torv::testing::Model("copy", "copy");
    copy.inputs = {torv::testing::Tensor("x", {1, kCopyElements})};
    copy.outputs = {torv::testing::Tensor("y", {1, kCopyElements})};
    zr::pack::ModelEntry noop = torv::testing::Model("noop", "noop");
    zr::pack::ModelEntry add = torv::testing::Model("add", "eltwise");
    add.params = {{"op", "add"}};
    add.inputs = torv::testing::Tensors("in", 2, {kEltwiseElements});
    add.outputs = {torv::testing::Tensor("out", {kEltwiseElements})};
    const std::string path = dir_->Path("tasks.zrm");
    torv::testing::WritePack(path, {copy, noop, add});
    const char* paths[] = {path.c_str()};
    ASSERT_EQ(zrDNNInitializeFromFiles(&pack_, paths, 1), ZR_OK);
    ASSERT_EQ(zrDNNGetModelHandle(&copy_, pack_, "copy"), ZR_OK);
    ASSERT_EQ(zrDNNGetModelHandle(&noop_, pack_, "noop"), ZR_OK);
    ASSERT_EQ(zrDNNGetModelHandle(&add_, pack_, "add"), ZR_OK);
  }
  static void TearDownTestSuite() {
    // The pack is released before the temporary directory holding its file is deleted.
    EXPECT_EQ(zrDNNRelease(pack_), ZR_OK);
    delete dir_;
  }
  void TearDown() override {
    // Clears pauses, delays and injected failures first so none carry into the next test, then
    // releases every recorded task; a test that releases a task itself removes it from tasks_.
    zr::testing::ResetFaults();
    for (zrDTXTaskHandle task : tasks_) zrDTXReleaseTask(task);
  }

  // Creates a noop task with null output and input descriptors and records it for TearDown; it is
  // not submitted.
  zrDTXTaskHandle NoopTask() {
    zrDTXTaskHandle task = nullptr;
    EXPECT_EQ(zrDNNInferV2(&task, nullptr, nullptr, noop_), ZR_OK);
    tasks_.push_back(task);
    return task;
  }
  // Registers the optional callback before submitting, since a finished task refuses a new
  // callback; the task is also recorded through NoopTask.
  zrDTXTaskHandle Submit(uint64_t mask, int32_t priority, Recorder::Slot* slot) {
    zrDTXTaskHandle task = NoopTask();
    if (slot != nullptr) {
      EXPECT_EQ(zrDTXSetTaskDoneCb(task, &Recorder::Callback, slot), ZR_OK);
    }
    const zrDTXTaskSchedule schedule = Schedule(mask, priority);
    EXPECT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
    return task;
  }

  // Suite-wide state, set up once in SetUpTestSuite and shared by every test.
  static torv::testing::TempDir* dir_;
  static zrDNNPackHandle pack_;
  static zrDNNModelHandle copy_;
  static zrDNNModelHandle noop_;
  static zrDNNModelHandle add_;
  // Tasks created by the current test, released in TearDown.
  std::vector<zrDTXTaskHandle> tasks_;
};

torv::testing::TempDir* ZrTaskTest::dir_ = nullptr;
zrDNNPackHandle ZrTaskTest::pack_ = nullptr;
zrDNNModelHandle ZrTaskTest::copy_ = nullptr;
zrDNNModelHandle ZrTaskTest::noop_ = nullptr;
zrDNNModelHandle ZrTaskTest::add_ = nullptr;

TEST_F(ZrTaskTest, CopyTaskMovesRealDataAndCallsBackOffTheSubmittingThread) {
  Buffer in(kCopyElements * sizeof(float));
  Buffer out(kCopyElements * sizeof(float));
  // Inputs are 0, 0.5, 1.0 and so on, so a byte-exact comparison of the output proves the data was
  // actually copied.
  for (uint32_t i = 0; i < kCopyElements; ++i) in.floats()[i] = 0.5f * static_cast<float>(i);
  zrDTXTaskHandle task = nullptr;
  ASSERT_EQ(zrDNNInferV2(&task, &out.tensor, &in.tensor, copy_), ZR_OK);
  tasks_.push_back(task);
  Recorder recorder;
  Recorder::Slot slot{&recorder, 7};
  ASSERT_EQ(zrDTXSetTaskDoneCb(task, &Recorder::Callback, &slot), ZR_OK);
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  // The wait returns after the callback, so its record is already there.
  ASSERT_EQ(recorder.entries.size(), 1u);
  EXPECT_EQ(recorder.entries[0].status, ZR_OK);
  // The callback must have run on a runtime thread, not on the submitting test thread.
  EXPECT_NE(recorder.entries[0].thread, std::this_thread::get_id());
  EXPECT_EQ(std::memcmp(in.floats(), out.floats(), kCopyElements * sizeof(float)), 0);
}

TEST_F(ZrTaskTest, PrioritiesAreHonouredOnOneCoreAndEqualOnesRunInSubmissionOrder) {
  Recorder recorder;
  std::vector<Recorder::Slot> slots;
  for (int tag = 0; tag < 6; ++tag) slots.push_back({&recorder, tag});
  // With tasks paused, the first task occupies core 1 while the rest queue behind it, so their
  // order is decided purely by priority.
  zr::testing::PauseTasks();
  Submit(ZRDTX_BACKEND_CORE1, 0, &slots[0]);  // holds core 1 while the others queue up
  // Waiting until a core is busy makes sure tag 0 has left the queue before the prioritised tasks
  // arrive.
  ASSERT_TRUE(WaitUntil([] { return ReadTaskCounters().busy_cores >= 1; }));
  const int32_t priorities[] = {1, 5, 3, 5, 0};
  for (int i = 0; i < 5; ++i) Submit(ZRDTX_BACKEND_CORE1, priorities[i], &slots[i + 1]);
  zr::testing::ResumeTasks();
  for (zrDTXTaskHandle task : tasks_) ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  // Tags 1 to 5 carry priorities 1, 5, 3, 5, 0. Tag 0 is already running; next come the two
  // priority-5 tasks, tags 2 then 4 in submission order, then tag 3 (3), tag 1 (1) and tag 5 (0).
  // Higher numbers therefore run first.
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{0, 2, 4, 3, 1, 5}));
}

TEST_F(ZrTaskTest, FourCoresRunTasksAtOnceAndAFifthWaits) {
  // The per-core run counts are cumulative across tests, so they are compared against this
  // snapshot.
  const auto before = ReadTaskCounters();
  zr::testing::PauseTasks();
  // Resetting the maximum lets max_busy_cores reflect only this test's five tasks.
  zr::testing::ResetMaxBusyCores();
  for (int i = 0; i < 5; ++i) Submit(ZRDTX_BACKEND_ANY, 0, nullptr);
  ASSERT_TRUE(WaitUntil([] {
    const auto now = ReadTaskCounters();
    return now.busy_cores == 4 && now.queued_tasks == 1;
  }));
  zr::testing::ResumeTasks();
  for (zrDTXTaskHandle task : tasks_) ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  const auto after = ReadTaskCounters();
  EXPECT_EQ(after.max_busy_cores, 4u);
  for (int core = 0; core < ZRDTX_CORE_COUNT; ++core) {
    // Each core must have run at least one of the five; the fifth task may land on any core, hence
    // GE.
    EXPECT_GE(after.tasks_run_on_core[core], before.tasks_run_on_core[core] + 1) << "core " << core;
  }
}

TEST_F(ZrTaskTest, BackendMaskPicksTheCore) {
  // The last case sets the value 16 in addition to the core-3 bit, and the task still runs on core
  // 3.
  const std::pair<uint64_t, int> cases[] = {{ZRDTX_BACKEND_CORE0, 0},
                                            {ZRDTX_BACKEND_CORE1, 1},
                                            {ZRDTX_BACKEND_CORE2, 2},
                                            {ZRDTX_BACKEND_CORE3, 3},
                                            {ZRDTX_BACKEND_CORE3 | 16u, 3}};
  for (const auto& [mask, core] : cases) {
    const auto before = ReadTaskCounters();
    zrDTXTaskHandle task = Submit(mask, 0, nullptr);
    ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
    const auto after = ReadTaskCounters();
    // Exactly one more run on the chosen core, because each iteration waits for its single task
    // before the next one starts.
    EXPECT_EQ(after.tasks_run_on_core[core], before.tasks_run_on_core[core] + 1) << "mask " << mask;
  }
}

TEST_F(ZrTaskTest, MaskWithoutACoreIsRefusedAndTheTaskStaysSubmittable) {
  zrDTXTaskHandle task = NoopTask();
  // None of these masks names a core; each is refused on the same task, which shows that a refused
  // submission leaves the task unsubmitted.
  for (uint64_t mask : {0ull, 16ull, 64ull, 0x100ull}) {
    // A fresh capture per mask checks that every refusal logs its own message.
    LogCapture log;
    const zrDTXTaskSchedule schedule = Schedule(mask);
    EXPECT_EQ(zrDTXSubmitTask(task, &schedule), ZR_ERR_NO_BACKEND) << "mask " << mask;
    EXPECT_TRUE(log.HasFragment("names no core")) << log.Dump();
  }
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_CORE0);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
}

TEST_F(ZrTaskTest, WaitTimesOutAndTheTaskFinishesAndReleasesAfterwards) {
  zr::testing::PauseTasks();
  zrDTXTaskHandle task = Submit(ZRDTX_BACKEND_ANY, 0, nullptr);
  {
    LogCapture log;
    // With tasks paused, a 20 ms wait must expire and log its limit.
    EXPECT_EQ(zrDTXWaitTaskDone(task, 20), ZR_ERR_TIMEOUT);
    EXPECT_TRUE(log.HasFragment("not done after 20 ms")) << log.Dump();
  }
  zr::testing::ResumeTasks();
  // A wait of -1 has no limit and returns once the resumed task finishes.
  EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  EXPECT_EQ(zrDTXReleaseTask(task), ZR_OK);
  // The task was released here, so it is dropped from tasks_ to keep TearDown from releasing it
  // again.
  tasks_.clear();
}

TEST_F(ZrTaskTest, InjectedDelayMakesAShortWaitTimeOut) {
  // The injected delay keeps the task running longer than the 5 ms wait below, which therefore
  // times out; the unbounded wait afterwards still ends with ZR_OK.
  zr::testing::DelayTasks(200);
  zrDTXTaskHandle task = Submit(ZRDTX_BACKEND_ANY, 0, nullptr);
  EXPECT_EQ(zrDTXWaitTaskDone(task, 5), ZR_ERR_TIMEOUT);
  EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
}

TEST_F(ZrTaskTest, InjectedTaskStatusReachesTheCallbackAndTheWait) {
  Recorder recorder;
  Recorder::Slot slot{&recorder, 1};
  // After this call the first task still ends with ZR_OK and the second ends with status 42.
  zr::testing::FailTask(2, 42);
  zrDTXTaskHandle first = Submit(ZRDTX_BACKEND_ANY, 0, nullptr);
  // Waiting for the first task before submitting the second fixes which task receives the injected
  // status.
  ASSERT_EQ(zrDTXWaitTaskDone(first, -1), ZR_OK);
  zrDTXTaskHandle second = Submit(ZRDTX_BACKEND_ANY, 0, &slot);
  LogCapture log;
  // The wait returns the injected status itself, not ZR_OK, and logs it.
  EXPECT_EQ(zrDTXWaitTaskDone(second, -1), 42);
  EXPECT_TRUE(log.HasFragment("finished with status 42")) << log.Dump();
  ASSERT_EQ(recorder.entries.size(), 1u);
  EXPECT_EQ(recorder.entries[0].status, 42);
}

// The completion callback of the engine's models releases its own task.
void ReleasingCallback(zrDTXTaskHandle task, int, void* user) {
  // Stores 1 if releasing from inside the callback succeeded and 2 otherwise; 0 means the callback
  // has not run yet.
  static_cast<std::atomic<int>*>(user)->store(zrDTXReleaseTask(task) == ZR_OK ? 1 : 2);
}

TEST_F(ZrTaskTest, CallbackMayReleaseItsOwnTaskAndTheHandleDiesWithIt) {
  std::atomic<int> released{0};
  zrDTXTaskHandle task = nullptr;
  // Not recorded in tasks_, because the callback releases it.
  ASSERT_EQ(zrDNNInferV2(&task, nullptr, nullptr, noop_), ZR_OK);
  ASSERT_EQ(zrDTXSetTaskDoneCb(task, &ReleasingCallback, &released), ZR_OK);
  // Taken after creation, so tasks_live already counts this task and must drop by exactly one.
  const auto before = ReadTaskCounters();
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  ASSERT_TRUE(WaitUntil([&] { return released.load() != 0; }));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(ReadTaskCounters().tasks_live, before.tasks_live - 1);
  // Once released, the handle is unknown to wait, release and submit alike, and each of them logs
  // this.
  for (const auto& call : std::vector<std::function<int()>>{
           [&] { return zrDTXWaitTaskDone(task, 0); }, [&] { return zrDTXReleaseTask(task); },
           [&] { return zrDTXSubmitTask(task, &schedule); }}) {
    LogCapture log;
    EXPECT_EQ(call(), ZR_ERR_UNKNOWN_HANDLE);
    EXPECT_TRUE(log.HasFragment("unknown task handle")) << log.Dump();
  }
}

TEST_F(ZrTaskTest, CallsInTheWrongStateAreRefused) {
  zrDTXTaskHandle task = NoopTask();
  {
    LogCapture log;
    // Waiting on a task that was created but never submitted is a state error, not a timeout.
    EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_ERR_BAD_STATE);
    EXPECT_TRUE(log.HasFragment("was never submitted")) << log.Dump();
  }
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  // A finished task can be neither submitted again nor given a callback.
  EXPECT_EQ(zrDTXSubmitTask(task, &schedule), ZR_ERR_BAD_STATE);
  EXPECT_EQ(zrDTXSetTaskDoneCb(task, &Recorder::Callback, nullptr), ZR_ERR_BAD_STATE);
  // A null schedule on a finished task yields ZR_ERR_INVALID_ARGUMENT rather than
  // ZR_ERR_BAD_STATE, so the argument is checked before the state.
  EXPECT_EQ(zrDTXSubmitTask(task, nullptr), ZR_ERR_INVALID_ARGUMENT);
}

TEST_F(ZrTaskTest, ReleasingAQueuedTaskCancelsItWithoutItsCallback) {
  Recorder recorder;
  Recorder::Slot slot{&recorder, 1};
  zr::testing::PauseTasks();
  zrDTXTaskHandle blocker = Submit(ZRDTX_BACKEND_CORE0, 0, nullptr);
  ASSERT_TRUE(WaitUntil([] { return ReadTaskCounters().busy_cores >= 1; }));
  // It queues on core 0 behind the blocker, which is held by the pause.
  zrDTXTaskHandle queued = Submit(ZRDTX_BACKEND_CORE0, 0, &slot);
  const auto before = ReadTaskCounters();
  ASSERT_EQ(zrDTXReleaseTask(queued), ZR_OK);
  // Released above, so it is removed from tasks_ before TearDown.
  tasks_.pop_back();
  zr::testing::ResumeTasks();
  ASSERT_EQ(zrDTXWaitTaskDone(blocker, -1), ZR_OK);
  // Releasing the queued task counts as one cancellation, and its callback never fires.
  EXPECT_EQ(ReadTaskCounters().tasks_cancelled, before.tasks_cancelled + 1);
  EXPECT_TRUE(recorder.Tags().empty());
}

TEST_F(ZrTaskTest, InferV2RefusesDescriptorsOutsideLiveMemory) {
  Buffer in(kCopyElements * sizeof(float));
  Buffer out(kCopyElements * sizeof(float));
  Buffer freed(kCopyElements * sizeof(float));
  // Keeps a descriptor to the freed block; nulling virt_addr afterwards stops Buffer's destructor
  // from freeing it twice.
  zrDNNTensor gone = freed.tensor;
  ASSERT_EQ(zrDTXFree(&freed.tensor.mem), ZR_OK);
  freed.tensor.mem.virt_addr = nullptr;
  zrDNNTensor small = in.tensor;
  // 255 bytes against the 256 that 64 floats need.
  small.mem.size = kCopyElements * sizeof(float) - 1;
  zrDNNTensor slid = in.tensor;  // a window moved so far that the tensor runs past the block
  slid.mem.virt_addr = in.floats() + 1;
  // Starting one float into the 256-byte block, a 4096-byte window runs past its end.
  slid.mem.size = 4096;
  zrDNNTensor empty{};
  struct Case {
    const char* name;
    zrDNNTensor input;
    const char* fragment;
  };
  for (const Case& c : {Case{"freed", gone, "not inside a live allocation"},
                        Case{"small", small, "holds 255 bytes, the tensor needs 256"},
                        Case{"slid", slid, "not inside a live allocation"},
                        Case{"empty", empty, "has no memory"}}) {
    const auto before = ReadTaskCounters();
    LogCapture log;
    zrDTXTaskHandle task = nullptr;
    zrDNNTensor input = c.input;
    // Each bad input is refused, and no task is created: the handle stays null and tasks_created
    // does not move.
    EXPECT_EQ(zrDNNInferV2(&task, &out.tensor, &input, copy_), ZR_ERR_BAD_TENSOR) << c.name;
    EXPECT_EQ(task, nullptr);
    EXPECT_TRUE(log.HasFragment("input 0 ('x') of model 'copy' ")) << c.name << log.Dump();
    EXPECT_TRUE(log.HasFragment(c.fragment)) << c.name << "\n" << log.Dump();
    // Each refusal logs exactly one line, naming the input, the model and the reason.
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
    EXPECT_EQ(ReadTaskCounters().tasks_created, before.tasks_created);
  }
  LogCapture log;
  zrDTXTaskHandle task = nullptr;
  // A pack handle passed where a model handle is expected is reported as an unknown model handle.
  EXPECT_EQ(zrDNNInferV2(&task, &out.tensor, &in.tensor, pack_), ZR_ERR_UNKNOWN_HANDLE);
  EXPECT_TRUE(log.HasFragment("unknown model handle")) << log.Dump();
}

TEST_F(ZrTaskTest, TaskRunsOnTheAddressesItWasCreatedWith) {
  Buffer in(2 * kCopyElements * sizeof(float));
  Buffer out(kCopyElements * sizeof(float));
  // The 128 inputs hold 0 to 127, so the second half starts at 64.
  for (uint32_t i = 0; i < 2 * kCopyElements; ++i) in.floats()[i] = static_cast<float>(i);
  zrDNNTensor window = in.tensor;
  window.mem.virt_addr = in.floats() + kCopyElements;  // second half
  zrDTXTaskHandle task = nullptr;
  ASSERT_EQ(zrDNNInferV2(&task, &out.tensor, &window, copy_), ZR_OK);
  tasks_.push_back(task);
  // Moving the window after creation must not change the run; an out[0] of 64 proves the task read
  // the addresses it was created with.
  window.mem.virt_addr = in.floats();  // moving the window now must not move the run
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  EXPECT_EQ(out.floats()[0], static_cast<float>(kCopyElements));
}

TEST_F(ZrTaskTest, MemoryFreedWhileATaskIsQueuedStaysValidUntilTheTaskEnds) {
  const auto memory_before = zr::testing::ReadMemoryCounters();
  Buffer in(kCopyElements * sizeof(float));
  Buffer out(kCopyElements * sizeof(float));
  in.floats()[3] = 9.0f;
  zrDTXTaskHandle task = nullptr;
  ASSERT_EQ(zrDNNInferV2(&task, &out.tensor, &in.tensor, copy_), ZR_OK);
  tasks_.push_back(task);
  zr::testing::PauseTasks();
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  zrDNNTensor out_record = out.tensor;
  // The caller frees both buffers while the task is still queued; the allocations must stay usable
  // for the task.
  ASSERT_EQ(zrDTXFree(&in.tensor.mem), ZR_OK);
  ASSERT_EQ(zrDTXFree(&out.tensor.mem), ZR_OK);
  in.tensor.mem.virt_addr = nullptr;
  out.tensor.mem.virt_addr = nullptr;
  // To the caller the freed allocation is already gone, so a flush through the old record is
  // refused.
  EXPECT_EQ(zrDTXMemFlush(&out_record.mem, ZRDTX_FLUSH_TO_CPU), ZR_ERR_UNKNOWN_HANDLE);
  zr::testing::ResumeTasks();
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  // The allocation count returns to its starting value once the task ends, even though the task
  // itself is released only in TearDown.
  EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, memory_before.allocations_live);
}

TEST_F(ZrTaskTest, InferV2RearmsAFinishedTaskAndRefusesABusyOne) {
  zrDTXTaskHandle task = Submit(ZRDTX_BACKEND_ANY, 0, nullptr);
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  zrDTXTaskHandle again = task;
  // Passing the handle of a finished task back to InferV2 re-arms it, and the same handle is
  // returned.
  ASSERT_EQ(zrDNNInferV2(&again, nullptr, nullptr, noop_), ZR_OK);
  EXPECT_EQ(again, task);
  zr::testing::PauseTasks();
  const zrDTXTaskSchedule schedule = Schedule(ZRDTX_BACKEND_ANY);
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  {
    LogCapture log;
    // InferV2 refuses to re-arm a task that has been submitted and is still pending.
    EXPECT_EQ(zrDNNInferV2(&again, nullptr, nullptr, noop_), ZR_ERR_BAD_STATE);
    EXPECT_TRUE(log.HasFragment("is still")) << log.Dump();
  }
  zr::testing::ResumeTasks();
  EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
}

TEST_F(ZrTaskTest, EltwiseTasksOnAllCoresShareThePoolAndComputeExactly) {
  constexpr int kTasks = 4;
  std::vector<std::unique_ptr<Buffer>> buffers;
  // Three buffers per task: two inputs, then the output.
  for (int i = 0; i < 3 * kTasks; ++i) {
    buffers.push_back(std::make_unique<Buffer>(kEltwiseElements * sizeof(float)));
  }
  for (int t = 0; t < kTasks; ++t) {
    for (uint32_t i = 0; i < kEltwiseElements; ++i) {
      buffers[3 * t]->floats()[i] = static_cast<float>(i);
      // Task t adds i and t, so element i of its output must equal i + t.
      buffers[3 * t + 1]->floats()[i] = static_cast<float>(t);
    }
    zrDNNTensor inputs[] = {buffers[3 * t]->tensor, buffers[3 * t + 1]->tensor};
    zrDTXTaskHandle task = nullptr;
    ASSERT_EQ(zrDNNInferV2(&task, &buffers[3 * t + 2]->tensor, inputs, add_), ZR_OK);
    tasks_.push_back(task);
    // Each task gets a mask with a different single bit, from 1 to 8.
    const zrDTXTaskSchedule schedule = Schedule(1u << t);
    ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  }
  for (zrDTXTaskHandle task : tasks_) ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  for (int t = 0; t < kTasks; ++t) {
    const float* out = buffers[3 * t + 2]->floats();
    for (uint32_t i = 0; i < kEltwiseElements; ++i) {
      // Exact float equality holds because every sum is a whole number no larger than 100002, well
      // below 2^24.
      ASSERT_EQ(out[i], static_cast<float>(i + t)) << "task " << t << " element " << i;
    }
  }
}

}  // namespace
