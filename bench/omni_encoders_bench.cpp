// Time per run of the omni model's two encoder kinds with torv-pack's default shapes (the
// engine's: a block of [1024, 1176] patches into 256 rows; a chunk of 128 x 200 features into
// 50 rows; each encoder of width 64, 2 layers, 4 heads, ffn 256, rows of 2048, the omni text
// decoder's width), for each weight type, next to its bound: the run's multiply-adds at the peak
// rates of the register tiles they run on (the weight type's for the matrices, float32 for
// attention), measured on every thread right before each round.
//
// Usage: bench_omni_encoders [--repeats N]
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "dnn/zr_runtime.h"
#include "kernels/kernels.h"
#include "runtime_bench.h"
#include "targets/omni_audio_pack.h"
#include "targets/omni_vision_pack.h"

namespace {

namespace zk = zr::kernels;
using torv::pack::OmniAudioPackOptions;
using torv::pack::OmniVisionPackOptions;

constexpr int64_t kTextWidth = 2048;

// Multiply-adds of one run, in the matrices and in attention.
struct Work {
  double matrices = 0, attention = 0;
};

// Multiply-adds of `layers` pre-norm layers over n rows of width w with a feed-forward size f.
Work LayerWork(double n, double w, double f, double layers) {
  return {layers * n * (4 * w * w + 2 * w * f), layers * 2 * n * n * w};
}

Work VisionWork(const OmniVisionPackOptions& o) {
  const double n = static_cast<double>(torv::pack::OmniVisionPatches(o));
  const double w = static_cast<double>(o.hidden), rows = n / 4, e = static_cast<double>(o.output);
  Work work = LayerWork(n, w, static_cast<double>(o.ffn), static_cast<double>(o.layers));
  work.matrices += n * 6.0 * o.patch * o.patch * w + rows * (16 * w * w + 4 * w * e);
  return work;
}

Work AudioWork(const OmniAudioPackOptions& o) {
  const double t = static_cast<double>(o.frames);
  const double t2 = static_cast<double>(torv::pack::OmniAudioConvolvedFrames(o));
  const double w = static_cast<double>(o.hidden), e = static_cast<double>(o.output);
  Work work = LayerWork(t2, w, static_cast<double>(o.ffn), static_cast<double>(o.layers));
  work.matrices += t * 3.0 * o.mel_bins * w + t2 * 3 * w * w +
                   static_cast<double>(torv::pack::OmniAudioRows(o)) * w * e;
  return work;
}

// Runs the pack's model `name` (fill writes its inputs once) and prints its line.
bool Measure(const char* kind, int32_t type, const std::string& path, const char* name,
             const std::function<void(torv::bench::ModelRunner*)>& fill, const Work& work,
             int repeats) {
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return false;
  bool ok = true;
  {
    torv::bench::ModelRunner model(pack, name);
    fill(&model);
    char label[32];
    std::snprintf(label, sizeof(label), "%-12s %-8s", kind, zr::pack::FindElementType(type)->name);
    ok = torv::bench::TimeAgainstBound(
        &model, repeats,
        [&] {
          return work.matrices / torv::bench::TilePeak(type) +
                 work.attention / torv::bench::TilePeak(zk::kWeightF32);
        },
        label);
  }
  zrDNNRelease(pack);
  return ok;
}

// Patches of normalised pixels.
void FillPatches(torv::bench::ModelRunner* model) {
  std::mt19937 rng(1);
  std::normal_distribution<float> value(0.0f, 1.0f);
  const zrDNNTensor& in = model->Input(0);
  auto* patches = static_cast<float*>(in.mem.virt_addr);
  for (uint32_t i = 0; i < in.props.valid_shape[0] * in.props.valid_shape[1]; ++i) {
    patches[i] = value(rng);
  }
}

// One second of sound in a chunk: 100 valid frames, the 50 frames after the convolution open.
void FillChunk(torv::bench::ModelRunner* model) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> feature(-0.9f, 1.6f);
  const zrDNNTensor& mel = model->Input(0);
  const uint32_t bins = mel.props.valid_shape[1], frames = mel.props.valid_shape[2];
  constexpr uint32_t kValid = 100;
  for (uint32_t i = 0; i < bins * frames; ++i) {
    static_cast<float*>(mel.mem.virt_addr)[i] = i % frames < kValid ? feature(rng) : 0.0f;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    static_cast<int32_t*>(model->Input(1).mem.virt_addr)[f] = f < kValid ? 1 : 0;
  }
  const zrDNNTensor& mask = model->Input(2);
  const uint32_t n = mask.props.valid_shape[1], open = (kValid - 1) / 2 + 1;
  for (uint32_t q = 0; q < n; ++q) {
    for (uint32_t k = 0; k < n; ++k) {
      static_cast<float*>(mask.mem.virt_addr)[q * n + k] = q < open && k < open ? 0.0f : -512.0f;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = torv::bench::RepeatsOption(argc, argv, "bench_omni_encoders");
  OmniVisionPackOptions v;
  v.output = kTextWidth;
  OmniAudioPackOptions a;
  a.output = kTextWidth;
  std::printf(
      "omni encoders bench: torv-pack's default shapes; vision: %lld x %lld patches of %lld "
      "pixels, width %lld, %lld layers, %lld heads, ffn %lld, %lld rows of %lld; audio: %lld x "
      "%lld features, width %lld, %lld layers, %lld heads, ffn %lld, %lld rows of %lld; kernels "
      "%s\n",
      static_cast<long long>(v.grid), static_cast<long long>(v.grid),
      static_cast<long long>(v.patch), static_cast<long long>(v.hidden),
      static_cast<long long>(v.layers), static_cast<long long>(v.heads),
      static_cast<long long>(v.ffn), static_cast<long long>(torv::pack::OmniVisionRows(v)),
      static_cast<long long>(v.output), static_cast<long long>(a.mel_bins),
      static_cast<long long>(a.frames), static_cast<long long>(a.hidden),
      static_cast<long long>(a.layers), static_cast<long long>(a.heads),
      static_cast<long long>(a.ffn), static_cast<long long>(torv::pack::OmniAudioRows(a)),
      static_cast<long long>(a.output), zk::IsaName(zk::Active().isa));
  std::printf("median (min-max) of %d rounds; bound = the run's multiply-adds at the tiles' peak\n",
              repeats);
  std::printf("%-12s %-8s %23s %23s %21s\n", "kind", "weights", "ms per run", "bound ms", "share");
  const std::string path =
      (std::filesystem::temp_directory_path() / "bench_omni_encoders.zrm").string();
  for (const int32_t type : {zk::kWeightF32, zk::kWeightF16, zk::kWeightI8}) {
    v.weight_type = a.weight_type = type;
    std::string error;
    const bool ok =
        torv::pack::WriteOmniVisionPack(v, 1, path, false, &error) &&
        Measure("omni_vision", type, path, v.name.c_str(), FillPatches, VisionWork(v), repeats) &&
        torv::pack::WriteOmniAudioPack(a, 1, path, false, &error) &&
        Measure("omni_audio", type, path, a.name.c_str(), FillChunk, AudioWork(a), repeats);
    if (!ok) {
      std::fprintf(stderr, "the %s runs failed %s\n", zr::pack::FindElementType(type)->name,
                   error.c_str());
      std::filesystem::remove(path);
      return 1;
    }
  }
  std::filesystem::remove(path);
  return 0;
}
