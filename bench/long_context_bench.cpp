// What a decoded token's attention costs as its context grows, on the Qwen2-0.5B-shaped pack with
// a window of 2048 keys: the time per decoded token after 64 and after 1536 tokens of context,
// and the time the second adds next to its bound, the read of the extra keys and values (float16
// cache rows of every layer) at this machine's read bandwidth. The target: within 1.5 times the
// bound.
//
// Usage: bench_long_context [--packs DIR] [--repeats N] [--weights float16|int8]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder_shape.h"
#include "dnn/zr_runtime.h"
#include "runtime_bench.h"

namespace {

using namespace torv::bench;
using namespace torv::bench::decoder;

constexpr int64_t kSteps = 16;  // pairs of steps, one of each context length, per round

// Seconds of one decode step after `history` tokens of context; negative when it fails.
double StepSeconds(ModelRunner* decode, int64_t history, std::mt19937* rng) {
  Prepare(*decode, 1, history, kLongWindow, rng);
  const auto start = Clock::now();
  return decode->Run() ? Seconds(start, Clock::now()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  std::string weights = "float16";
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (TakeBenchOption(option, value, &options)) continue;
    if (option == "--weights" && (value == "float16" || value == "int8")) {
      weights = value;
    } else {
      std::fprintf(stderr,
                   "usage: bench_long_context [--packs DIR] [--repeats N] "
                   "[--weights float16|int8]\n");
      return option == "--help" ? 0 : 2;
    }
  }
  const std::string path =
      EnsurePack(options.packs, weights.c_str(), weights == "int8" ? zk::kWeightI8 : zk::kWeightF16,
                 kLongWindow);
  if (path.empty()) return 1;
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return 1;
  const HugePageFloats bandwidth_buffer(static_cast<size_t>(MatrixMacs() * 2.0 / 4.0));
  std::vector<double> short_ms, long_ms, added_ms, bound_ms, ratio;
  bool ok = true;
  {
    ModelRunner decode(pack, "model_decode");
    std::mt19937 rng(1);
    // Steps of the two lengths alternate, so that both see the same load of a shared machine;
    // each figure is a median over the round's steps.
    for (int r = 0; r <= options.repeats && ok; ++r) {
      const double bound = ExtraContextBytes() / ReadBandwidth(bandwidth_buffer);
      std::vector<double> near, far, added;
      for (int64_t step = 0; step < kSteps && ok; ++step) {
        near.push_back(StepSeconds(&decode, kShortContext, &rng));
        far.push_back(StepSeconds(&decode, kLongContext, &rng));
        added.push_back(far.back() - near.back());
        ok = near.back() > 0 && far.back() > 0;
      }
      if (r == 0) continue;  // warms up
      short_ms.push_back(1e3 * Summary(near).median);
      long_ms.push_back(1e3 * Summary(far).median);
      added_ms.push_back(1e3 * Summary(added).median);
      bound_ms.push_back(1e3 * bound);
      ratio.push_back(added_ms.back() / bound_ms.back());
    }
  }
  zrDNNRelease(pack);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf(
      "long context: Qwen2-0.5B shape, %s weights, float16 cache, window %lld, kernels %s; "
      "median (min-max) of %d rounds of %lld steps, ms per decoded token\n",
      weights.c_str(), static_cast<long long>(kLongWindow), zk::IsaName(zk::Active().isa),
      options.repeats, static_cast<long long>(kSteps));
  PrintSpread("after 64 tokens of context", short_ms);
  PrintSpread("after 1536 tokens of context", long_ms);
  PrintSpread("added by the 1472 extra tokens", added_ms);
  PrintSpread("bound: their keys and values read once", bound_ms);
  PrintAgainstTarget(ratio);
  return 0;
}
