// Time to the first token of the first answer after a load, on the Qwen2-0.5B-shaped float16
// pack: loading the pack and prefilling a 512-token prompt, once right after the pack left the
// page cache (as the first answer after a reboot or after other work pushed it out) and once with
// the pack in memory. The bound: the first within 10% of the second, when the pack fits in
// memory.
//
// Usage: bench_first_answer [--packs DIR] [--repeats N] [--prompt TOKENS] [--no-warm]
// --prompt takes a multiple of the 128-row chunk (default 512); --no-warm loads without reading
// the pack in ahead, for the figure the load had before.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder_shape.h"
#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "runtime_bench.h"

namespace {

using namespace torv::bench;
using namespace torv::bench::decoder;

constexpr double kBound = 1.10;

uint64_t NoMemory() { return 0; }

// Seconds from the start of the load to the first token of a prompt of `prompt` tokens; the
// load's own seconds in *load. Negative when a step fails.
double FirstToken(const std::string& path, int64_t prompt, double* load) {
  std::mt19937 rng(1);
  const auto start = Clock::now();
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return -1;
  *load = Seconds(start, Clock::now());
  bool ok = true;
  {
    ModelRunner prefill(pack, "model_prefill");
    for (int64_t h = 0; h < prompt && ok; h += kChunk) {
      Prepare(prefill, kChunk, h, kWindow, &rng);
      ok = prefill.Run();
    }
  }
  const double seconds = Seconds(start, Clock::now());
  zrDNNRelease(pack);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  options.repeats = 3;
  bool warm = true;
  int64_t prompt = kPrompt;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (TakeBenchOption(option, value, &options)) {
      ++i;
    } else if (option == "--prompt" && std::atoll(value.c_str()) > 0 &&
               std::atoll(value.c_str()) % kChunk == 0 && std::atoll(value.c_str()) <= kWindow) {
      prompt = std::atoll(value.c_str());
      ++i;
    } else if (option == "--no-warm") {
      warm = false;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_first_answer [--packs DIR] [--repeats N] [--prompt TOKENS] [--no-warm]\n");
      return option == "--help" ? 0 : 2;
    }
  }
  if (!warm) zr::testing::SetAvailableMemoryReader(&NoMemory);
  const std::string path = EnsurePack(options.packs, "float16", zk::kWeightF16, kWindow);
  if (path.empty()) return 1;
  std::vector<double> cold, cold_load, cached, cached_load, ratio;
  for (int r = 0; r < options.repeats; ++r) {
    double load = 0;
    DropCachedPages(path);
    const double first = FirstToken(path, prompt, &load);
    cold.push_back(first);
    cold_load.push_back(load);
    const double again = FirstToken(path, prompt, &load);
    cached.push_back(again);
    cached_load.push_back(load);
    if (first < 0 || again < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    ratio.push_back(first / again);
  }
  const auto c = Summary(cold), cl = Summary(cold_load), w = Summary(cached),
             wl = Summary(cached_load), q = Summary(ratio);
  std::printf(
      "first answer: Qwen2-0.5B shape, float16, %lld-token prompt, pack read in ahead: %s; "
      "median (min-max) of %d rounds, ms from the start of the load\n",
      static_cast<long long>(prompt), warm ? "yes" : "no", options.repeats);
  std::printf("after the pack left the page cache %8.1f (%7.1f-%7.1f)  load %6.1f\n",
              1e3 * c.median, 1e3 * c.low, 1e3 * c.high, 1e3 * cl.median);
  std::printf("with the pack in memory            %8.1f (%7.1f-%7.1f)  load %6.1f\n",
              1e3 * w.median, 1e3 * w.low, 1e3 * w.high, 1e3 * wl.median);
  std::printf("ratio %.2f (%.2f-%.2f), bound %.2f\n", q.median, q.low, q.high, kBound);
  return 0;
}
