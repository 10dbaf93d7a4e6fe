// Time per tile of the internvit kind with torv-pack's default shape (a 448 x 448 tile in patches
// of 14: 1025 tokens of width 256 through 2 layers with a feed-forward size of 1024, 256 output
// rows of 896, Qwen2-0.5B's width), for each weight type, next to its bound: the tile's
// multiply-adds at the peak rates of the register tiles they run on (the weight type's for the
// matrices, float32 for attention), measured on every thread right before each round.
//
// Usage: bench_internvit [--repeats N]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "kernels/kernels.h"
#include "runtime_bench.h"
#include "targets/internvit_pack.h"

namespace {

namespace zk = zr::kernels;
using torv::bench::Clock;
using torv::pack::InternVitPackOptions;

constexpr int64_t kLanguageWidth = 896;

// Multiply-adds of one tile: in the matrices, and in attention (scores and weighted values).
double MatrixMacs(const InternVitPackOptions& o) {
  const double grid = static_cast<double>(o.image_size / o.patch);
  const double patches = grid * grid, tokens = patches + 1, w = static_cast<double>(o.hidden);
  const double rows = patches / 4, e = static_cast<double>(o.output);
  return patches * 3.0 * o.patch * o.patch * w +
         o.layers * tokens * (4.0 * w * w + 2.0 * w * static_cast<double>(o.ffn)) +
         rows * (4.0 * w * e + e * e);
}

double AttentionMacs(const InternVitPackOptions& o) {
  const double grid = static_cast<double>(o.image_size / o.patch);
  const double tokens = grid * grid + 1;
  return o.layers * 2.0 * tokens * tokens * static_cast<double>(o.hidden);
}

bool Measure(const InternVitPackOptions& o, const std::string& path, int repeats) {
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return false;
  bool ok = true;
  std::vector<double> seconds, bounds;
  {
    torv::bench::ModelRunner model(pack, o.name.c_str());
    // Normalised pixels, as the image preprocessor gives them.
    std::mt19937 rng(1);
    std::normal_distribution<float> pixel(0.0f, 1.0f);
    auto* pixels = static_cast<float*>(model.Input(0).mem.virt_addr);
    for (int64_t i = 0; i < 3 * o.image_size * o.image_size; ++i) pixels[i] = pixel(rng);
    // The first round warms up and is not counted.
    for (int r = 0; r <= repeats && ok; ++r) {
      const double bound = MatrixMacs(o) / torv::bench::TilePeak(o.weight_type) +
                           AttentionMacs(o) / torv::bench::TilePeak(zk::kWeightF32);
      const auto start = Clock::now();
      ok = model.Run();
      if (r > 0) {
        seconds.push_back(torv::bench::Seconds(start, Clock::now()));
        bounds.push_back(bound);
      }
    }
  }
  zrDNNRelease(pack);
  if (!ok) return false;
  std::vector<double> share;
  for (size_t i = 0; i < seconds.size(); ++i) share.push_back(bounds[i] / seconds[i]);
  const torv::bench::Spread t = torv::bench::Summary(seconds), b = torv::bench::Summary(bounds),
                            s = torv::bench::Summary(share);
  std::printf("%-8s %7.1f (%5.1f-%5.1f) %7.1f (%5.1f-%5.1f) %5.0f%% (%3.0f-%3.0f%%)\n",
              zr::pack::FindElementType(o.weight_type)->name, 1e3 * t.median, 1e3 * t.low,
              1e3 * t.high, 1e3 * b.median, 1e3 * b.low, 1e3 * b.high, 100 * s.median, 100 * s.low,
              100 * s.high);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 10;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--repeats" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      repeats = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench_internvit [--repeats N]\n");
      return option == "--help" ? 0 : 2;
    }
  }
  InternVitPackOptions o;
  o.output = kLanguageWidth;
  std::printf(
      "internvit bench: torv-pack's default shape (a %lld-pixel tile in patches of %lld, width "
      "%lld, %lld layers, %lld heads, ffn %lld), %lld output rows of %lld, kernels %s\n",
      static_cast<long long>(o.image_size), static_cast<long long>(o.patch),
      static_cast<long long>(o.hidden), static_cast<long long>(o.layers),
      static_cast<long long>(o.heads), static_cast<long long>(o.ffn),
      static_cast<long long>(torv::pack::InternVitRows(o)), static_cast<long long>(o.output),
      zk::IsaName(zk::Active().isa));
  std::printf(
      "median (min-max) of %d rounds; bound = the tile's multiply-adds at the tiles' peak\n",
      repeats);
  std::printf("%-8s %23s %23s %21s\n", "weights", "ms per tile", "bound ms", "share");
  const std::string path =
      (std::filesystem::temp_directory_path() / "bench_internvit.zrm").string();
  for (const int32_t type : {zk::kWeightF32, zk::kWeightF16, zk::kWeightI8}) {
    o.weight_type = type;
    std::string error;
    if (!torv::pack::WriteInternVitPack(o, 1, path, false, &error) || !Measure(o, path, repeats)) {
      std::fprintf(stderr, "the %s run failed %s\n", zr::pack::FindElementType(type)->name,
                   error.c_str());
      std::filesystem::remove(path);
      return 1;
    }
  }
  std::filesystem::remove(path);
  return 0;
}
