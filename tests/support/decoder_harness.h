// Running decoder packs in tests: packs built by the torv-pack program (its path comes from the
// build as TORV_PACK_TOOL), models run once through the runtime's C interface on descriptors the
// test lays out (as the engine does), and tensor values written and read in any element type the
// way the engine's typed operations do.
#pragma once

#include <gtest/gtest.h>
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "support/run_command.h"
#include "support/test_packs.h"

namespace torv::testing {

// Runs a shell command; returns its exit status and fills *output with what it printed on
// either stream.
inline int RunCommand(const std::string& command, std::string* output) {
  CommandResult result = RunCommand(command + " 2>&1");
  *output = std::move(result.out);
  return result.exit_code;
}

// torv-pack with these arguments (quiet); returns its exit status and its messages.
inline int RunTorvPack(const std::string& args, std::string* output) {
  return RunCommand(std::string(TORV_PACK_TOOL) + " --quiet " + args, output);
}

// The engine's view of element types: real = (stored - zero point) * scale; stores round to
// nearest even and saturate, as its DoQuantize does.
inline double LoadValue(const zrDNNTensorProperties& p, const void* base, int64_t i) {
  const double scale = p.scales[0];
  const double zero = p.zero_points[0];
  switch (p.data_type) {
    case 2: return (static_cast<const int8_t*>(base)[i] - zero) * scale;
    case 3: return (static_cast<const uint8_t*>(base)[i] - zero) * scale;
    case 4: {
      const auto h = Eigen::numext::bit_cast<Eigen::half>(static_cast<const uint16_t*>(base)[i]);
      return (static_cast<double>(static_cast<float>(h)) - zero) * scale;
    }
    case 5: return (static_cast<const int16_t*>(base)[i] - zero) * scale;
    case 6: return (static_cast<const uint16_t*>(base)[i] - zero) * scale;
    case 8: return (static_cast<const int32_t*>(base)[i] - zero) * scale;
    case 11: return (static_cast<double>(static_cast<const int64_t*>(base)[i]) - zero) * scale;
    default: return (static_cast<const float*>(base)[i] - zero) * scale;
  }
}

inline void StoreValue(const zrDNNTensorProperties& p, void* base, int64_t i, double value) {
  const double stored = value / p.scales[0] + p.zero_points[0];
  auto integer = [&](double lo, double hi) {
    const double q = std::nearbyint(stored);
    return q < lo ? lo : (q > hi ? hi : q);
  };
  switch (p.data_type) {
    case 2: static_cast<int8_t*>(base)[i] = static_cast<int8_t>(integer(-128, 127)); break;
    case 3: static_cast<uint8_t*>(base)[i] = static_cast<uint8_t>(integer(0, 255)); break;
    case 4: {
      const Eigen::half h(static_cast<float>(std::max(-65504.0, std::min(65504.0, stored))));
      static_cast<uint16_t*>(base)[i] = Eigen::numext::bit_cast<uint16_t>(h);
      break;
    }
    case 5: static_cast<int16_t*>(base)[i] = static_cast<int16_t>(integer(-32768, 32767)); break;
    case 6: static_cast<uint16_t*>(base)[i] = static_cast<uint16_t>(integer(0, 65535)); break;
    case 8:
      static_cast<int32_t*>(base)[i] = static_cast<int32_t>(integer(-2147483648.0, 2147483647.0));
      break;
    case 11: static_cast<int64_t*>(base)[i] = static_cast<int64_t>(std::nearbyint(stored)); break;
    default: static_cast<float*>(base)[i] = static_cast<float>(stored);
  }
}

// The value a tensor of these properties holds after storing `value`.
inline double Stored(const zrDNNTensorProperties& p, double value) {
  uint8_t bytes[8] = {};
  StoreValue(p, bytes, 0, value);
  return LoadValue(p, bytes, 0);
}

inline uint64_t ElementBytes(int32_t type) {
  switch (type) {
    case 2:
    case 3: return 1;
    case 4:
    case 5:
    case 6: return 2;
    case 11: return 8;
    default: return 4;
  }
}

// One allocation of accelerator memory, freed with the object.
class DeviceMemory {
 public:
  explicit DeviceMemory(uint64_t size) { EXPECT_EQ(zrDTXMallocCached(&mem_, size, 0), ZR_OK); }
  ~DeviceMemory() {
    if (mem_.virt_addr != nullptr) zrDTXFree(&mem_);
  }
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  const zrDTXSysMem& mem() const { return mem_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mem_.virt_addr); }

 private:
  zrDTXSysMem mem_{};
};

struct ModelTensors {
  zrDNNModelHandle handle = nullptr;
  std::vector<zrDNNTensorProperties> inputs, outputs;
};

// A pack loaded through the runtime, released with the object.
class LoadedPack {
 public:
  explicit LoadedPack(const std::string& path) {
    const char* paths[] = {path.c_str()};
    EXPECT_EQ(zrDNNInitializeFromFiles(&pack_, paths, 1), ZR_OK) << path;
  }
  ~LoadedPack() {
    if (pack_ != nullptr) zrDNNRelease(pack_);
  }
  LoadedPack(const LoadedPack&) = delete;
  LoadedPack& operator=(const LoadedPack&) = delete;

  bool ok() const { return pack_ != nullptr; }

  ModelTensors Model(const std::string& name) const {
    ModelTensors m;
    EXPECT_EQ(zrDNNGetModelHandle(&m.handle, pack_, name.c_str()), ZR_OK) << name;
    int inputs = 0, outputs = 0;
    EXPECT_EQ(zrDNNGetInputCount(&inputs, m.handle), ZR_OK);
    EXPECT_EQ(zrDNNGetOutputCount(&outputs, m.handle), ZR_OK);
    m.inputs.resize(static_cast<size_t>(inputs));
    m.outputs.resize(static_cast<size_t>(outputs));
    for (int i = 0; i < inputs; ++i) zrDNNGetInputTensorProperties(&m.inputs[i], m.handle, i);
    for (int i = 0; i < outputs; ++i) zrDNNGetOutputTensorProperties(&m.outputs[i], m.handle, i);
    return m;
  }

 private:
  zrDNNPackHandle pack_ = nullptr;
};

// Descriptors with memory of their own for every tensor of a model.
struct OwnTensors {
  std::vector<std::unique_ptr<DeviceMemory>> memory;
  std::vector<zrDNNTensor> inputs, outputs;

  explicit OwnTensors(const ModelTensors& m) {
    for (const zrDNNTensorProperties& p : m.inputs) inputs.push_back({Allocate(p), p});
    for (const zrDNNTensorProperties& p : m.outputs) outputs.push_back({Allocate(p), p});
  }
  uint8_t* In(size_t i) const { return static_cast<uint8_t*>(inputs[i].mem.virt_addr); }
  uint8_t* Out(size_t i) const { return static_cast<uint8_t*>(outputs[i].mem.virt_addr); }

 private:
  zrDTXSysMem Allocate(const zrDNNTensorProperties& p) {
    memory.push_back(std::make_unique<DeviceMemory>(p.aligned_size));
    return memory.back()->mem();
  }
};

// One run of a model on these descriptors, on any core; returns the task's status.
inline int RunOnce(zrDNNModelHandle model, std::vector<zrDNNTensor>* inputs,
                   std::vector<zrDNNTensor>* outputs) {
  zrDTXTaskHandle task = nullptr;
  int status = zrDNNInferV2(&task, outputs->data(), inputs->data(), model);
  if (status != ZR_OK) return status;
  zrDTXTaskSchedule schedule{};
  schedule.backend_mask = ZRDTX_BACKEND_ANY;
  status = zrDTXSubmitTask(task, &schedule);
  if (status == ZR_OK) status = zrDTXWaitTaskDone(task, -1);
  zrDTXReleaseTask(task);
  return status;
}

// Runs the model on each of the four cores at once, each on its own memory that fill(tensors)
// writes alike, and expects every run's outputs to equal the first's bit for bit: an executor
// keeps no state between or across runs.
inline void ExpectRunsOnEveryCoreAgree(const ModelTensors& m,
                                       const std::function<void(OwnTensors*)>& fill) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<OwnTensors>> runs;
  std::vector<zrDTXTaskHandle> tasks(kRuns, nullptr);
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<OwnTensors>(m));
    fill(runs.back().get());
    OwnTensors& t = *runs.back();
    ASSERT_EQ(zrDNNInferV2(&tasks[i], t.outputs.data(), t.inputs.data(), m.handle), ZR_OK);
    zrDTXTaskSchedule schedule{};
    schedule.backend_mask = 1u << i;  // one core each
    ASSERT_EQ(zrDTXSubmitTask(tasks[i], &schedule), ZR_OK);
  }
  for (zrDTXTaskHandle task : tasks) {
    EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
    EXPECT_EQ(zrDTXReleaseTask(task), ZR_OK);
  }
  for (int i = 1; i < kRuns; ++i) {
    for (size_t o = 0; o < m.outputs.size(); ++o) {
      EXPECT_EQ(std::memcmp(runs[0]->outputs[o].mem.virt_addr, runs[i]->outputs[o].mem.virt_addr,
                            m.outputs[o].aligned_size),
                0)
          << "output " << o << " of the run on core " << i;
    }
  }
}

}  // namespace torv::testing
