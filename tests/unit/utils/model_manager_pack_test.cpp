// ModelManager, packs, models and tensor memory: sharing and release of packs by name, the three
// built-in layouts, user allocation functions, and release after the models moved their windows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "unit/utils/model_manager_fixture.h"

namespace torv::testing {
namespace {

using utils::ModelInfo;
using utils::ModelManager;

class ModelManagerPackTest : public ModelManagerFixture {};

TEST_F(ModelManagerPackTest, InitRefusesAnEmptyPathOrName) {
  struct Case {
    ModelInfo info;
    const char* message;
  };
  // One case has an empty path and the other an empty name. Each is refused with its own message.
  for (const Case& c : {Case{Info("pack", ""), "Zrm path is empty!"},
                        Case{Info("", "some.zrm"), "Zrm name is empty!"}}) {
    LogCapture log;
    ModelManager manager;
    EXPECT_EQ(manager.Init(c.info), -1);
    EXPECT_TRUE(log.Has(c.message, "mod_mgr", 4)) << log.Dump();
  }
}

TEST_F(ModelManagerPackTest, PackIsSharedByNameAndReleasedByItsLastUser) {
  const std::string path = Write("a.zrm", {FloatModel("m", "noop", {4}, {4})});
  zrDNNModelHandle first_handle = nullptr;
  {
    LogCapture log;
    auto first = std::make_unique<ModelManager>();
    auto second = std::make_unique<ModelManager>();
    ASSERT_EQ(first->Init(Info("shared", path)), 0);
    // The second user shares the first one's pack whatever its path says.
    ASSERT_EQ(second->Init(Info("shared", dir_.Path("elsewhere.zrm"))), 0);
    // A count of exactly one load line, with one extra live pack below, shows the pack was read
    // from disk only once.
    EXPECT_EQ(log.Count("Load zrm file '" + path + "' success.", "mod_mgr", 2), 1u) << log.Dump();
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_.packs_live + 1);
    first_handle = first->ModelHandle("m");
    EXPECT_EQ(second->ModelHandle("m"), first_handle);

    // Destroying the first user must not release the pack while the second still holds it.
    first.reset();
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_.packs_live + 1);
    std::vector<zrDNNTensor>* inputs = nullptr;
    ASSERT_EQ(second->GetInputTensors("m", &inputs), 0);
    EXPECT_EQ(second->FlushInputMem("m", utils::kClean, {}), 0) << "the survivor lost its pack";
    second.reset();
    // Once the last user is gone, the live pack count is back at the baseline.
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_.packs_live);
  }
  LogCapture log;
  ModelManager third;
  // The name is free again, so this Init loads the pack anew, logs the load again and gets a fresh
  // model handle.
  ASSERT_EQ(third.Init(Info("shared", path)), 0);
  EXPECT_TRUE(log.Has("Load zrm file '" + path + "' success.")) << "the pack was not loaded again";
  EXPECT_NE(third.ModelHandle("m"), nullptr);
  EXPECT_NE(third.ModelHandle("m"), first_handle) << "a released model handle came back";
}

TEST_F(ModelManagerPackTest, AFailedInitDoesNotReleaseAPackOfTheSameNameHeldByAnother) {
  const std::string path = Write("a.zrm", {FloatModel("m", "noop", {4}, {4})});
  ModelManager holder;
  ASSERT_EQ(holder.Init(Info("held", path)), 0);
  {
    ModelManager failed;
    // This Init fails on its empty path. It must not drop the reference that holder keeps on the
    // pack named "held".
    EXPECT_EQ(failed.Init(Info("held", "")), -1);
    ModelManager twice;
    ASSERT_EQ(twice.Init(Info("held", path)), 0);
    LogCapture log;
    // A second Init on an already initialised manager is refused and leaves the shared pack alone.
    EXPECT_EQ(twice.Init(Info("held", path)), -1);
    EXPECT_TRUE(log.HasFragment("already initialised")) << log.Dump();
  }
  // After the inner managers are destroyed, only holder's reference keeps one pack live, and
  // holder can still flush.
  EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_.packs_live + 1);
  EXPECT_EQ(holder.FlushOutputMem("m", utils::kInvalidate, {}), 0);
}

TEST_F(ModelManagerPackTest, AllocTypeTwoIsNotSupported) {
  const std::string path = Write("a.zrm", {FloatModel("m", "noop", {4}, {4})});
  LogCapture log;
  {
    ModelInfo info = Info("a", path);
    // alloc_type 1 selects the shared-input layout (see the shared-input test), while 2 is
    // refused.
    info.alloc_type = 2;
    ModelManager manager;
    EXPECT_EQ(manager.Init(info), -1);
  }
  EXPECT_TRUE(log.Has("alloc type 2 not support!", "mod_mgr", 4)) << log.Dump();
  EXPECT_TRUE(log.Has("Alloc tensor mem failed!", "mod_mgr", 4)) << log.Dump();
  // The pack loaded before the allocation was refused is released again when the manager is
  // destroyed.
  ExpectNothingLeft();
}

TEST_F(ModelManagerPackTest, UniqueLayoutPutsEachModelInOneBlockInputsFirst) {
  // Aligned sizes 64, 128, 192 for the inputs and 64, 256 for the outputs.
  const std::string path = Write("u.zrm", {FloatModel("a", "noop", {16, 32, 48}, {16, 64}),
                                           FloatModel("b", "noop", {8}, {8})});
  {
    ModelInfo info = Info("u", path);
    info.input_mem_multiple = 2;
    ModelManager manager;
    ASSERT_EQ(manager.Init(info), 0);
    // Each model gets one block: one for "a" and one for "b".
    EXPECT_EQ(AllocationsSinceSetUp(), 2u) << "one block per model";
    std::vector<zrDNNTensor>* inputs = nullptr;
    std::vector<zrDNNTensor>* outputs = nullptr;
    ASSERT_EQ(manager.GetInputTensors("a", &inputs), 0);
    ASSERT_EQ(manager.GetOutputTensors("a", &outputs), 0);
    std::vector<zrDNNTensor> all = *inputs;
    all.insert(all.end(), outputs->begin(), outputs->end());
    // input_mem_multiple 2 doubles only the inputs: 64, 128 and 192 become 128, 256 and 384, while
    // the outputs keep 64 and 256. The block is 1088 bytes.
    const uint64_t expected_sizes[] = {128, 256, 384, 64, 256};
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].mem.size, expected_sizes[i]) << "tensor " << i;
      if (i > 0) {
        // Each tensor starts exactly where the previous one ends, in both virtual and physical
        // addresses, with the inputs first and then the outputs.
        EXPECT_EQ(Address(all[i]), Address(all[i - 1]) + all[i - 1].mem.size) << "tensor " << i;
        EXPECT_EQ(all[i].mem.phy_addr, all[i - 1].mem.phy_addr + all[i - 1].mem.size);
      }
    }
    EXPECT_STREQ((*inputs)[2].props.name, "in2");
    // props.aligned_size stays the size of a single tensor (192), while mem.size carries the
    // multiple (384).
    EXPECT_EQ((*inputs)[2].props.aligned_size, 192u);
    // The block holds exactly the five tensors: its end is the last output's end.
    zrDTXSysMem block{all[0].mem.phy_addr, all[0].mem.virt_addr, 128 + 256 + 384 + 64 + 256};
    EXPECT_EQ(zrDTXMemFlush(&block, ZRDTX_FLUSH_TO_DEVICE), ZR_OK);
    // The flush accepts all 1088 bytes and refuses one byte more, which shows the block ends at
    // the last output.
    block.size += 1;
    EXPECT_NE(zrDTXMemFlush(&block, ZRDTX_FLUSH_TO_DEVICE), ZR_OK);
  }
  ExpectNothingLeft();
}

TEST_F(ModelManagerPackTest, SharedInputLayoutGivesEveryModelTheSameTrailingInputs) {
  const std::string path = Write("s.zrm", {FloatModel("a", "noop", {16, 16, 16, 32, 48}, {16}),
                                           FloatModel("b", "noop", {16, 16, 16, 32, 48}, {8, 8})});
  {
    ModelInfo info = Info("s", path);
    info.alloc_type = 1;
    info.input_mem_multiple = 2;
    ModelManager manager;
    ASSERT_EQ(manager.Init(info), 0);
    // 3 unique inputs and the outputs of each model, and the two shared inputs once.
    EXPECT_EQ(AllocationsSinceSetUp(), (3u + 1u) + (3u + 2u) + 2u);
    std::vector<zrDNNTensor>* a = nullptr;
    std::vector<zrDNNTensor>* b = nullptr;
    ASSERT_EQ(manager.GetInputTensors("a", &a), 0);
    ASSERT_EQ(manager.GetInputTensors("b", &b), 0);
    ASSERT_EQ(a->size(), 5u);
    ASSERT_EQ(b->size(), 5u);
    std::set<uint8_t*> unique;
    for (size_t i = 0; i < 3; ++i) {
      // All six leading-input addresses are distinct, so no unique input is shared between models
      // or within one.
      EXPECT_TRUE(unique.insert(Address((*a)[i])).second);
      EXPECT_TRUE(unique.insert(Address((*b)[i])).second);
    }
    for (size_t i = 3; i < 5; ++i) {
      EXPECT_EQ(Address((*a)[i]), Address((*b)[i])) << "input " << i;
      // mem.size shows one tensor, while the allocation behind it holds input_mem_multiple times
      // that, as the doubled flush shows.
      EXPECT_EQ((*a)[i].mem.size, (*a)[i].props.aligned_size) << "input " << i;
      // Twice the tensor is there to use.
      zrDTXSysMem buffer = (*a)[i].mem;
      buffer.size *= 2;
      EXPECT_EQ(zrDTXMemFlush(&buffer, ZRDTX_FLUSH_TO_DEVICE), ZR_OK);
    }
    // The two shared inputs are separate buffers, not one.
    EXPECT_NE(Address((*a)[3]), Address((*a)[4]));
  }
  ExpectNothingLeft();
}

// Two models, five inputs (three of their own), three outputs (one of its own): the pair layout
// of a prefill and a decode model that share two cache tensors.
std::vector<zr::pack::ModelEntry> PairModels(uint32_t decode_inputs = 5) {
  // Decode's first input is 4 elements and the rest are 32. With decode_inputs 4, decode lacks the
  // fifth input that prefill has, and the pair layout refuses it.
  std::vector<uint32_t> decode(decode_inputs, 32);
  decode[0] = 4;
  return {FloatModel("model_prefill", "noop", {16, 16, 16, 32, 32}, {64, 8, 8}),
          FloatModel("model_decode", "noop", decode, {64, 8, 8})};
}

TEST_F(ModelManagerPackTest, PairLayoutBacksTheCacheInputsAndOutputsOfBothModelsWithOneBuffer) {
  const std::string path = Write("p.zrm", PairModels());
  {
    ModelInfo info = Info("p", path);
    info.pair_layout = true;
    ModelManager manager;
    LogCapture log;
    ASSERT_EQ(manager.Init(info), 0);
    EXPECT_TRUE(log.Has("Init model success", "mod_mgr", 2)) << log.Dump();
    // Each model gets 3 unique inputs and 1 unique output, plus 2 shared cache buffers: 2 × 4 + 2
    // = 10.
    EXPECT_EQ(AllocationsSinceSetUp(), 2u * (3u + 1u) + 2u);
    std::vector<zrDNNTensor>* in[2] = {};
    std::vector<zrDNNTensor>* out[2] = {};
    const char* names[] = {"model_prefill", "model_decode"};
    for (int m = 0; m < 2; ++m) {
      ASSERT_EQ(manager.GetInputTensors(names[m], &in[m]), 0);
      ASSERT_EQ(manager.GetOutputTensors(names[m], &out[m]), 0);
      ASSERT_EQ(in[m]->size(), 5u);
      ASSERT_EQ(out[m]->size(), 3u);
    }
    // Inputs 3 and 4 alias outputs 1 and 2 of both models, so a cache written as output is read
    // back as input.
    for (int k = 3; k < 5; ++k) {
      uint8_t* buffer = Address((*in[1])[k]);
      for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(Address((*in[m])[k]), buffer) << names[m] << " input " << k;
        EXPECT_EQ(Address((*out[m])[k - 2]), buffer) << names[m] << " output " << k - 2;
        EXPECT_EQ((*out[m])[k - 2].mem.size, 64u) << "an output keeps its own size";
        EXPECT_STREQ((*out[m])[k - 2].props.name, ("out" + std::to_string(k - 2)).c_str());
        // The shared input reports 128 bytes (32 floats), while the aliased output reports 64.
        EXPECT_EQ((*in[m])[k].mem.size, 128u);
      }
      zrDTXSysMem whole = (*in[0])[k].mem;
      whole.size *= 3;  // pair_shared_multiple
      EXPECT_EQ(zrDTXMemFlush(&whole, ZRDTX_FLUSH_TO_CPU), ZR_OK);
    }
    EXPECT_NE(Address((*in[0])[3]), Address((*in[0])[4]));
    // Everything outside the cache pair stays private to each model.
    for (int i = 0; i < 3; ++i) EXPECT_NE(Address((*in[0])[i]), Address((*in[1])[i]));
    EXPECT_NE(Address((*out[0])[0]), Address((*out[1])[0]));
  }
  ExpectNothingLeft();
}

TEST_F(ModelManagerPackTest, PairLayoutRefusesModelsThatDoNotFitIt) {
  struct Case {
    const char* file;
    std::vector<zr::pack::ModelEntry> models;
    const char* fragment;
  };
  const Case cases[] = {
      {"bad_pair.zrm", PairModels(4), "do not fit the pair layout"},
      {"single.zrm", {FloatModel("only", "noop", {4}, {4})}, "the pair layout needs two models"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ModelInfo info = Info(c.file, Write(c.file, c.models));
    info.pair_layout2 = true;
    {
      ModelManager manager;
      EXPECT_EQ(manager.Init(info), -1) << c.file;
    }
    EXPECT_TRUE(log.HasFragment(c.fragment)) << log.Dump();
    EXPECT_TRUE(log.Has("Init model failed!")) << log.Dump();
  }
  // Both refusals release the pack and any memory taken before the check.
  ExpectNothingLeft();
}

// The models slide their cache windows and re-point their outputs between runs; release must
// still free exactly what was allocated.
TEST_F(ModelManagerPackTest, ReleaseAfterTheModelsMovedTheirWindowsFreesEveryAllocation) {
  const std::string pair = Write("p.zrm", PairModels());
  const std::string shared = Write("s.zrm", {FloatModel("a", "noop", {16, 16, 16, 32}, {16}),
                                             FloatModel("b", "noop", {16, 16, 16, 32}, {16})});
  struct Case {
    const char* name;
    ModelInfo info;
  };
  ModelInfo pair_info = Info("p", pair);
  pair_info.pair_layout = true;
  ModelInfo shared_info = Info("s", shared);
  shared_info.alloc_type = 1;
  shared_info.input_mem_multiple = 3;
  for (const Case& c : {Case{"pair", pair_info}, Case{"shared input", shared_info}}) {
    LogCapture log;
    {
      ModelManager manager;
      ASSERT_EQ(manager.Init(c.info), 0) << c.name;
      // The tables are mutable references, so moving virt_addr here changes what the manager
      // itself holds.
      for (auto* table : {&manager.InputTensorTable(), &manager.OutputTensorTable()}) {
        for (auto& [model, tensors] : *table) {
          for (zrDNNTensor& tensor : tensors) {
            // Each tensor's address moves 64 bytes forward. Release must still free the original
            // allocations: no free failure is logged and the allocation count returns to the
            // baseline.
            tensor.mem.virt_addr = Address(tensor) + 64;  // a window one step further on
          }
        }
      }
    }
    EXPECT_FALSE(log.Has("zrDTXFree failed!")) << c.name << "\n" << log.Dump();
    EXPECT_EQ(AllocationsSinceSetUp(), 0u) << c.name;
  }
  ExpectNothingLeft();
}

TEST_F(ModelManagerPackTest, UserAllocationFunctionsReplaceTheLayouts) {
  const std::string path = Write("user.zrm", {FloatModel("a", "noop", {16, 16}, {16})});
  int freed = 0;
  zrDTXSysMem pool{};
  {
    ModelInfo info = Info("user", path);
    info.input_mem_multiple = 2;
    info.alloc_tensor_mem = [&](ModelManager* manager) {
      // The callback runs after the pack and model list are loaded, so names, counts, handles and
      // Info are all available. InputCount gives -1 for an unknown model.
      EXPECT_EQ(manager->ModelNames(), std::vector<std::string>{"a"});
      EXPECT_EQ(manager->Info().input_mem_multiple, 2);
      EXPECT_EQ(manager->InputCount("a"), 2);
      EXPECT_EQ(manager->OutputCount("a"), 1);
      EXPECT_EQ(manager->InputCount("absent"), -1);
      // One 4096-byte pool holds both inputs, placed 64 bytes apart with their properties read
      // from the runtime.
      if (zrDTXMallocCached(&pool, 4096, 0) != 0) return -1;
      auto& inputs = manager->InputTensorTable()["a"];
      inputs.resize(2);
      for (int i = 0; i < 2; ++i) {
        if (zrDNNGetInputTensorProperties(&inputs[i].props, manager->ModelHandle("a"), i) != 0) {
          return -1;
        }
        inputs[i].mem = {pool.phy_addr + 64u * i, static_cast<uint8_t*>(pool.virt_addr) + 64 * i,
                         64};
      }
      return 0;
    };
    info.free_tensor_mem = [&](ModelManager*) {
      ++freed;
      return zrDTXFree(&pool);
    };
    ModelManager manager;
    ASSERT_EQ(manager.Init(info), 0);
    // Only the callback's pool counts as an allocation.
    EXPECT_EQ(AllocationsSinceSetUp(), 1u) << "the manager allocated nothing of its own";
    EXPECT_EQ(manager.FlushInputMem("a", utils::kClean, {1}), 0);
  }
  // The user free function runs exactly once, when the manager is destroyed.
  EXPECT_EQ(freed, 1);
  ExpectNothingLeft();

  LogCapture log;
  ModelInfo failing = Info("user", path);
  // A non-zero return such as 3 fails Init with -1 and the generic allocation message.
  failing.alloc_tensor_mem = [](ModelManager*) { return 3; };
  ModelManager manager;
  EXPECT_EQ(manager.Init(failing), -1);
  EXPECT_TRUE(log.Has("Alloc tensor mem failed!")) << log.Dump();
}

TEST_F(ModelManagerPackTest, TensorsOfAModelThePackLacksAreNotFound) {
  const std::string path = Write("a.zrm", {FloatModel("m", "noop", {4}, {4})});
  ModelManager manager;
  ASSERT_EQ(manager.Init(Info("a", path)), 0);
  LogCapture log;
  std::vector<zrDNNTensor>* tensors = nullptr;
  EXPECT_EQ(manager.GetInputTensors("other", &tensors), -1);
  EXPECT_EQ(manager.GetOutputTensors("other", &tensors), -1);
  // Each failed lookup logs once and leaves the out pointer untouched.
  EXPECT_EQ(log.Count("tensors not found! model_name is: other.", "mod_mgr", 4), 2u) << log.Dump();
  EXPECT_EQ(tensors, nullptr);
}

// Every runtime failure during Init is logged with the call that failed and the step of Init it
// broke, and a destroyed manager gives back everything the failed Init took.
TEST_F(ModelManagerPackTest, RuntimeFailuresDuringInitAreLoggedByNameAndLeaveNothingBehind) {
  using zr::testing::Call;
  const std::string unique =
      Write("u.zrm", {FloatModel("a", "noop", {4}, {4}), FloatModel("b", "noop", {4, 4}, {4})});
  const std::string pair = Write("p.zrm", PairModels());
  struct Case {
    const char* path_key;
    Call call;
    int nth;
    std::vector<const char*> messages;
  };
  // The nth count picks which occurrence fails. In the pair layout, the unique inputs take
  // properties calls 1 to 6 and the shared ones start at 7. The unique outputs take calls 1 and 2,
  // and the shared ones start at 3. The eight unique allocations, 2 × (3 + 1), precede the 9th,
  // the first shared one. In the unique layout, a has one input, so input properties call #2 is
  // b's.
  const Case cases[] = {
      {"u",
       Call::kDNNInitializeFromFiles,
       1,
       {"zrDNNInitializeFromFiles failed!", "Load zrm pack failed!"}},
      {"u",
       Call::kDNNGetModelNameList,
       1,
       {"zrDNNGetModelNameList failed!", "Init model names failed!"}},
      {"u", Call::kDNNGetModelHandle, 2, {"zrDNNGetModelHandle failed!", "Load dnn model failed!"}},
      {"u",
       Call::kDNNGetInputCount,
       2,
       {"zrDNNGetInputCount failed!", "Get inoutput counts failed!"}},
      {"u",
       Call::kDNNGetOutputCount,
       1,
       {"zrDNNGetOutputCount failed!", "Get inoutput counts failed!"}},
      {"u",
       Call::kDNNGetInputTensorProperties,
       2,
       {"zrDNNGetInputTensorProperties failed!", "Init model[1]: 'b' failed!",
        "Alloc tensor mem failed!"}},
      {"u",
       Call::kDNNGetOutputTensorProperties,
       1,
       {"zrDNNGetOutputTensorProperties failed!", "Init model[0]: 'a' failed!"}},
      {"u", Call::kDTXMallocCached, 2, {"zrDTXMallocCached failed!", "Init model[1]: 'b' failed!"}},
      {"p", Call::kDNNGetInputCount, 3, {"zrDNNGetInputCount failed!", "Init model failed!"}},
      {"p", Call::kDNNGetOutputCount, 3, {"zrDNNGetOutputCount failed!", "Init model failed!"}},
      {"p",
       Call::kDNNGetInputTensorProperties,
       4,
       {"input unique zrDNNGetInputTensorProperties failed!", "Init model failed!"}},
      {"p",
       Call::kDNNGetOutputTensorProperties,
       2,
       {"output unique zrDNNGetOutputTensorProperties failed!", "Init model failed!"}},
      {"p",
       Call::kDNNGetInputTensorProperties,
       7,
       {"input shared zrDNNGetInputTensorProperties failed!", "Init model failed!"}},
      {"p", Call::kDTXMallocCached, 9, {"input shared zrDTXMallocCached failed!"}},
      {"p",
       Call::kDNNGetOutputTensorProperties,
       3,
       {"output shared zrDNNGetOutputTensorProperties failed!", "Init model failed!"}},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(zr::testing::CallName(c.call)) + " #" +
                              std::to_string(c.nth) + " on " + c.path_key;
    LogCapture log;
    {
      ModelInfo info = Info(c.path_key, c.path_key[0] == 'u' ? unique : pair);
      info.pair_layout = c.path_key[0] == 'p';
      ModelManager manager;
      // Arms the nth occurrence of the call to fail, with 99 as the injected value, before Init
      // runs.
      zr::testing::FailCall(c.call, c.nth, 99);
      EXPECT_EQ(manager.Init(info), -1) << label;
      // Faults are cleared before the manager's destructor runs, so its release calls are not
      // disturbed.
      zr::testing::ResetFaults();
    }
    for (const char* message : c.messages) {
      EXPECT_TRUE(log.Has(message, "mod_mgr", 4)) << label << ": " << message << "\n" << log.Dump();
    }
    // A failure at any step must leave memory, packs and tasks at the baseline.
    ExpectNothingLeft();
  }
}

TEST_F(ModelManagerPackTest, ReleaseFailuresAreLoggedAndTheRestIsStillReleased) {
  const std::string path =
      Write("a.zrm", {FloatModel("a", "noop", {4}, {4}), FloatModel("b", "noop", {4}, {4})});
  LogCapture log;
  {
    ModelManager manager;
    ASSERT_EQ(manager.Init(Info("a", path)), 0);
    // Armed after a successful Init, these faults hit the destructor's first free and first model
    // release.
    zr::testing::FailCall(zr::testing::Call::kDTXFree, 1, 5);
    zr::testing::FailCall(zr::testing::Call::kDNNRelease, 1, 5);
  }
  EXPECT_TRUE(log.Has("zrDTXFree failed!", "mod_mgr", 4)) << log.Dump();
  EXPECT_TRUE(log.Has("zrDNNRelease failed!", "mod_mgr", 4)) << log.Dump();
  // The block whose free was refused by injection stays; the other model's block went.
  EXPECT_EQ(AllocationsSinceSetUp(), 1u);
}

// Handles of several engines load, share and release one pack from their own threads.
TEST_F(ModelManagerPackTest, ManagersOnManyThreadsShareAndReleaseOnePackSafely) {
  const std::string path = Write("c.zrm", {FloatModel("copy", "copy", {8}, {8})});
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread runs 25 full rounds of Init, inference and destruction on the same pack name, so
    // loads and releases of "contended" race with one another.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        ModelManager manager;
        std::vector<zrDNNTensor>* inputs = nullptr;
        std::vector<zrDNNTensor>* outputs = nullptr;
        if (manager.Init(Info("contended", path)) != 0 ||
            manager.GetInputTensors("copy", &inputs) != 0 ||
            manager.GetOutputTensors("copy", &outputs) != 0) {
          failures.fetch_add(1);
          continue;
        }
        auto* in = static_cast<float*>((*inputs)[0].mem.virt_addr);
        // Values differ per thread and round. For example, thread 2 in round 3 writes 2030 to
        // 2037, so output copied from another thread's buffer fails the comparison.
        for (int i = 0; i < 8; ++i) in[i] = static_cast<float>(t * 1000 + round * 10 + i);
        void* task = nullptr;
        utils::InferParam param;
        // Thread t uses backend kBackendCore0 + t, one per thread for the four threads.
        param.backends = {static_cast<utils::InferBackend>(utils::kBackendCore0 + t)};
        if (manager.InferTaskSync("copy", &task, param, -1) != 0 ||
            std::memcmp(in, (*outputs)[0].mem.virt_addr, 8 * sizeof(float)) != 0) {
          failures.fetch_add(1);
        }
        // The task handle is released each round, whether or not the run succeeded.
        manager.ReleaseTaskHandle(task);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // After all threads join, packs, tasks and memory are back at the baseline.
  ExpectNothingLeft();
}

}  // namespace
}  // namespace torv::testing
