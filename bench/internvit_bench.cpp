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
  {
    torv::bench::ModelRunner model(pack, o.name.c_str());
    // Normalised pixels, as the image preprocessor gives them.
    std::mt19937 rng(1);
    std::normal_distribution<float> pixel(0.0f, 1.0f);
    auto* pixels = static_cast<float*>(model.Input(0).mem.virt_addr);
    for (int64_t i = 0; i < 3 * o.image_size * o.image_size; ++i) pixels[i] = pixel(rng);
    char label[16];
    std::snprintf(label, sizeof(label), "%-8s", zr::pack::FindElementType(o.weight_type)->name);
    ok = torv::bench::TimeAgainstBound(
        &model, repeats,
        [&o] {
          return MatrixMacs(o) / torv::bench::TilePeak(o.weight_type) +
                 AttentionMacs(o) / torv::bench::TilePeak(zk::kWeightF32);
        },
        label);
  }
  zrDNNRelease(pack);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = torv::bench::RepeatsOption(argc, argv, "bench_internvit");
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
