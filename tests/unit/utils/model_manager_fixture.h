// Packs and checks shared by the model manager tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dnn/zr_testing.h"
#include "support/log_capture.h"
#include "support/test_packs.h"
#include "utils/model_manager.h"

namespace torv::testing {

// A model of `kind` with float32 inputs and outputs of the given element counts.
inline zr::pack::ModelEntry FloatModel(const std::string& name, const std::string& kind,
                                       const std::vector<uint32_t>& input_elements,
                                       const std::vector<uint32_t>& output_elements) {
  // Tensors are named in0, in1, ... and out0, out1, ... in order, each with one dimension of the
  // given element count. Tests later look tensors up by these names.
  zr::pack::ModelEntry model = Model(name, kind);
  for (size_t i = 0; i < input_elements.size(); ++i) {
    model.inputs.push_back(Tensor("in" + std::to_string(i), {input_elements[i]}));
  }
  for (size_t i = 0; i < output_elements.size(); ++i) {
    model.outputs.push_back(Tensor("out" + std::to_string(i), {output_elements[i]}));
  }
  return model;
}

// Only name and path are set; every other ModelInfo field keeps its default.
inline utils::ModelInfo Info(const std::string& name, const std::string& path) {
  utils::ModelInfo info;
  info.name = name;
  info.path = path;
  return info;
}

inline uint8_t* Address(const zrDNNTensor& tensor) {
  // Casting to a byte pointer lets tests compare tensor addresses and step through them in bytes.
  return static_cast<uint8_t*>(tensor.mem.virt_addr);
}

class ModelManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are snapshots taken before the test, so the checks compare against this
    // baseline rather than zero.
    memory_ = zr::testing::ReadMemoryCounters();
    packs_ = zr::testing::ReadPackCounters();
    tasks_ = zr::testing::ReadTaskCounters();
  }
  // Clears injected failures so that none carries into the next test.
  void TearDown() override { zr::testing::ResetFaults(); }

  // Everything the test's managers took is back: memory, packs and tasks.
  void ExpectNothingLeft() {
    EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, memory_.allocations_live);
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs_.packs_live);
    EXPECT_EQ(zr::testing::ReadTaskCounters().tasks_live, tasks_.tasks_live);
  }
  // Waits until every task created since SetUp is released.
  bool WaitForTasksReleased() {
    // Polls once a millisecond and gives up with false after 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (zr::testing::ReadTaskCounters().tasks_live != tasks_.tasks_live) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  uint64_t AllocationsSinceSetUp() {
    // Unsigned subtraction: if fewer allocations are live than at SetUp, the result wraps to a
    // very large number instead of going negative.
    return zr::testing::ReadMemoryCounters().allocations_live - memory_.allocations_live;
  }
  std::string Write(const std::string& file, const std::vector<zr::pack::ModelEntry>& models) {
    // Packs go into the fixture's temporary directory, so each test writes its own files.
    const std::string path = dir_.Path(file);
    WritePack(path, models);
    return path;
  }

  TempDir dir_;
  zr::testing::MemoryCounters memory_{};
  zr::testing::PackCounters packs_{};
  zr::testing::TaskCounters tasks_{};
};

}  // namespace torv::testing
