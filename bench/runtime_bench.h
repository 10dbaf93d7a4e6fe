// Pieces of the host runtime's benchmarks: wall-clock seconds, the median and range of rounds, the
// peak rate of the matrix-product tiles on every thread of the shared pool (the bound a
// compute-bound run is compared with), one model run on memory of its own, rounds of a model
// timed against their bound, and the --repeats option.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "host/host_api.h"
#include "kernels/kernels.h"

namespace torv::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Spread {
  double median, low, high;
};

inline Spread Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Multiply-adds per second of the register tiles for panels of `type`: every pool thread
// multiplies a block of rows that stays in its caches, over and over.
inline double TilePeak(int32_t type) {
  namespace zk = zr::kernels;
  constexpr int64_t m = 120, k = 256, panels = 8, repeats = 400;
  const size_t threads = zr::testing::WorkerPoolSize();
  const auto start = Clock::now();
  zr::host::ParallelFor(threads, 1, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      std::vector<float> x(m * k, 0.5f), y(m * panels * zk::kPanel);
      std::vector<uint32_t> w(panels * k * zk::kPanel, 0x3c003c00u);  // 1.0 as float16, small ints
      std::vector<float> w32(panels * k * zk::kPanel, 0.25f);
      zk::MatMulArgs a;
      a.x = x.data();
      a.ldx = k;
      a.m = m;
      a.k = k;
      a.b = {type == zk::kWeightF32 ? static_cast<const void*>(w32.data()) : w.data(), type,
             k * zk::kPanel, zk::kPanel};
      a.n = panels * zk::kPanel;
      a.y = y.data();
      a.ldy = a.n;
      for (int64_t r = 0; r < repeats; ++r) zk::Active().matmul(a, 0, panels);
    }
  });
  const double macs = static_cast<double>(threads) * repeats * m * k * panels * zk::kPanel;
  return macs / Seconds(start, Clock::now());
}

// One model of a loaded pack with memory of its own for every tensor.
class ModelRunner {
 public:
  ModelRunner(zrDNNPackHandle pack, const char* name) {
    zrDNNGetModelHandle(&model_, pack, name);
    int inputs = 0, outputs = 0;
    zrDNNGetInputCount(&inputs, model_);
    zrDNNGetOutputCount(&outputs, model_);
    for (int i = 0; i < inputs + outputs; ++i) {
      zrDNNTensor t{};
      if (i < inputs) {
        zrDNNGetInputTensorProperties(&t.props, model_, i);
      } else {
        zrDNNGetOutputTensorProperties(&t.props, model_, i - inputs);
      }
      zrDTXMallocCached(&t.mem, t.props.aligned_size, 0);
      (i < inputs ? inputs_ : outputs_).push_back(t);
    }
  }
  ~ModelRunner() {
    for (auto* list : {&inputs_, &outputs_}) {
      for (zrDNNTensor& t : *list) zrDTXFree(&t.mem);
    }
  }
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  const zrDNNTensor& Input(size_t i) const { return inputs_[i]; }

  bool Run() {
    zrDTXTaskHandle task = nullptr;
    if (zrDNNInferV2(&task, outputs_.data(), inputs_.data(), model_) != ZR_OK) return false;
    zrDTXTaskSchedule schedule{};
    schedule.backend_mask = ZRDTX_BACKEND_ANY;
    const bool ok =
        zrDTXSubmitTask(task, &schedule) == ZR_OK && zrDTXWaitTaskDone(task, -1) == ZR_OK;
    zrDTXReleaseTask(task);
    return ok;
  }

 private:
  zrDNNModelHandle model_ = nullptr;
  std::vector<zrDNNTensor> inputs_, outputs_;
};

// Runs `repeats` counted rounds of the model after one that warms up, each with the bound in
// seconds that `bound` measures right before it, and prints "<label> ms per run, bound ms, share"
// as median (min-max). false when a run fails.
inline bool TimeAgainstBound(ModelRunner* model, int repeats, const std::function<double()>& bound,
                             const std::string& label) {
  std::vector<double> seconds, bounds, share;
  for (int r = 0; r <= repeats; ++r) {
    const double b = bound();
    const auto start = Clock::now();
    if (!model->Run()) return false;
    if (r == 0) continue;
    seconds.push_back(Seconds(start, Clock::now()));
    bounds.push_back(b);
    share.push_back(b / seconds.back());
  }
  const Spread t = Summary(seconds), b = Summary(bounds), s = Summary(share);
  std::printf("%s %7.2f (%5.2f-%5.2f) %7.2f (%5.2f-%5.2f) %5.0f%% (%3.0f-%3.0f%%)\n", label.c_str(),
              1e3 * t.median, 1e3 * t.low, 1e3 * t.high, 1e3 * b.median, 1e3 * b.low, 1e3 * b.high,
              100 * s.median, 100 * s.low, 100 * s.high);
  return true;
}

// The rounds of `--repeats N` (default 10); exits with the usage line on anything else.
inline int RepeatsOption(int argc, char** argv, const char* program) {
  int repeats = 10;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--repeats" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      repeats = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--repeats N]\n", program);
      std::exit(option == "--help" ? 0 : 2);
    }
  }
  return repeats;
}

}  // namespace torv::bench
