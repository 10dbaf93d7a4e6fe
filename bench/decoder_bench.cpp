// Tokens per second of the decoder kind on a network shaped like Qwen2-0.5B (24 layers, hidden
// 896, 14 query and 2 key-value heads, feed-forward 4864, vocabulary 151936, separate output
// head; random weights), for float16 and int8 weights, each next to its bound, measured right
// before each round (a machine shared with other work changes from minute to minute):
//   decode:  the bytes one token reads (its weights and the cache rows it attends over) over the
//            read bandwidth of this machine, measured by streaming a buffer as large as the
//            float16 weights (in 2 MB pages, as the packs are mapped) on every thread of the
//            shared pool;
//   prefill: the time of one token's multiply-adds at the peak rates of the register tiles they
//            run on (the weight type's tiles for the matrices, float32 tiles for attention),
//            measured in cache on every thread; for a 512-token prompt (four chunks) and a
//            128-token one (prefill128), each also next to the figure this engine aims at on a
//            machine with a matrix unit (target).
//
// Usage: bench_decoder [--packs DIR] [--repeats N] [--phase decode|prefill|both]
//                      [--weights float16|int8|both]
// Packs are built into DIR (default: the current directory) on first use and reused after; each
// run drops them from the page cache first, so that they load as a first load does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "host/host_api.h"
#include "kernels/kernels.h"
#include "runtime_bench.h"
#include "sources/random_checkpoint.h"
#include "targets/decoder_pack.h"

namespace {

namespace zk = zr::kernels;
using torv::bench::Clock;
using torv::bench::Seconds;
using torv::bench::Summary;
using torv::bench::TilePeak;

constexpr int64_t kLayers = 24, kHidden = 896, kHeads = 14, kKvHeads = 2, kHeadDim = 64;
constexpr int64_t kFfn = 4864, kVocab = 151936;
constexpr int64_t kChunk = 128;        // prefill rows per run
constexpr int64_t kWindow = 1024;      // keys a run attends over
constexpr int64_t kPrompt = 512;       // a prefill: four chunks, each over the ones before
constexpr int64_t kDecodeSteps = 32;   // a decode: steps after the prompt
constexpr double kCacheElement = 2.0;  // bytes of a float16 cache element

// Multiply-adds of one token through the matrices.
double MatrixMacs() {
  const double per_layer = kHidden * kHeads * kHeadDim * 2.0 + kHidden * kKvHeads * kHeadDim * 2.0 +
                           kHidden * kFfn * 3.0;
  return kLayers * per_layer + static_cast<double>(kHidden) * kVocab;
}

// Multiply-adds of one token's attention over `keys` keys (scores and weighted values).
double AttentionMacs(double keys) { return kLayers * kHeads * keys * kHeadDim * 2.0; }

// Floats in 2 MB pages where the kernel gives them, as the runtime maps pack weights: the
// bandwidth bound is then the best this machine reads, not what 4 KB pages allow.
class HugePageFloats {
 public:
  explicit HugePageFloats(size_t count)
      : count_(count),
        bytes_((count * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage),
        data_(static_cast<float*>(std::aligned_alloc(kHugePage, bytes_))) {
    if (data_ == nullptr) throw std::bad_alloc();
    madvise(data_, bytes_, MADV_HUGEPAGE);
    std::fill_n(data_, count_, 1.0f);
  }
  ~HugePageFloats() { std::free(data_); }
  HugePageFloats(const HugePageFloats&) = delete;
  HugePageFloats& operator=(const HugePageFloats&) = delete;

  const float* data() const { return data_; }
  size_t size() const { return count_; }

 private:
  static constexpr size_t kHugePage = 2u << 20;
  size_t count_, bytes_;
  float* data_;
};

// Read bandwidth: the best of two passes of the pool's threads over `buffer`.
double ReadBandwidth(const HugePageFloats& buffer) {
  const zk::KernelTable& kt = zk::Active();
  const size_t floats = buffer.size();
  constexpr size_t kBlock = 1 << 18;
  double best = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<float> sinks((floats + kBlock - 1) / kBlock);
    const auto start = Clock::now();
    zr::host::ParallelFor(sinks.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        sinks[i] = kt.max(buffer.data() + i * kBlock,
                          static_cast<int64_t>(std::min(kBlock, floats - i * kBlock)));
      }
    });
    best =
        std::max(best, static_cast<double>(floats * sizeof(float)) / Seconds(start, Clock::now()));
    if (sinks[0] != 1.0f) std::puts("unexpected buffer contents");
  }
  return best;
}

// Drops the pack's pages from the page cache, so that its load reads it afresh, as a first load
// after the writer does (in 2 MB pages where the kernel can), whatever earlier runs left cached.
void DropCachedPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

std::string EnsurePack(const std::string& dir, const char* weights, int32_t type) {
  const std::string path = dir + "/qwen2-0.5b-shape-random-" + weights + ".zrm";
  if (std::filesystem::exists(path)) {
    DropCachedPages(path);
    return path;
  }
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  torv::pack::DecoderShape shape;
  shape.hidden = kHidden;
  shape.layers = kLayers;
  shape.heads = kHeads;
  shape.kv_heads = kKvHeads;
  shape.head_dim = kHeadDim;
  shape.ffn = kFfn;
  shape.vocab = kVocab;
  shape.rope_theta = 1e6;
  shape.qkv_bias = true;
  torv::pack::DecoderPackOptions options;
  options.chunk = kChunk;
  options.cache = kWindow;
  options.weight_type = type;
  std::fprintf(stderr, "building %s\n", path.c_str());
  std::string error;
  if (!torv::pack::WriteDecoderPack(*torv::pack::MakeRandomCheckpoint(shape, 1), options, path,
                                    true, &error)) {
    std::fprintf(stderr, "cannot build %s: %s\n", path.c_str(), error.c_str());
    return "";
  }
  return path;
}

// Ids and positions of `rows` rows after `history` keys; the mask opens the history and the rows
// up to each one.
void Prepare(const torv::bench::ModelRunner& model, int64_t rows, int64_t history,
             std::mt19937* rng) {
  auto* ids = static_cast<int32_t*>(model.Input(0).mem.virt_addr);
  auto* positions = static_cast<int32_t*>(model.Input(1).mem.virt_addr);
  auto* mask = static_cast<float*>(model.Input(2).mem.virt_addr);
  for (int64_t r = 0; r < rows; ++r) {
    ids[r] = static_cast<int32_t>((*rng)() % kVocab);
    positions[r] = static_cast<int32_t>(history + r);
    for (int64_t c = 0; c < kWindow; ++c) {
      const bool open = c >= kWindow - rows - history && c <= kWindow - rows + r;
      mask[r * kWindow + c] = open ? 0.0f : -3.4028235e38f;
    }
  }
}

// One weight type's rounds: tokens per second and the bound measured just before each.
struct Rounds {
  std::vector<double> prefill, prefill_bound, short_prefill, short_prefill_bound, decode,
      decode_bound;
};

struct Weights {
  const char* name;
  int32_t type;
  double bytes;  // per weight element
};

// Bytes one decode step reads: every weight once (int8 with a float32 scale per output
// feature) and, per layer, the keys and values of the history.
double DecodeBytes(const Weights& w, double history) {
  const double row_scales =
      kLayers * (kHeads * kHeadDim + 2.0 * kKvHeads * kHeadDim + 2.0 * kHidden + 2.0 * kFfn) +
      kVocab;
  return MatrixMacs() * w.bytes + (w.type == zk::kWeightI8 ? 4.0 * row_scales : 0) +
         kLayers * 2.0 * history * kKvHeads * kHeadDim * kCacheElement;
}

enum class Phases { kBoth, kDecode, kPrefill };

bool Measure(const std::string& path, const Weights& w, int repeats, Phases phases,
             const HugePageFloats& bandwidth_buffer, Rounds* out) {
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return false;
  bool ok = true;
  {
    torv::bench::ModelRunner p(pack, "model_prefill"), d(pack, "model_decode");
    std::mt19937 rng(1);
    // The first round warms up and is not counted. A decode attends over a prompt's worth of
    // cache rows whether or not the prefill runs: its cost does not depend on their values.
    for (int r = 0; r <= repeats && ok; ++r) {
      // Prefill: the products on the weight type's tiles, attention (over the history and the
      // causal part of each chunk) on float32 tiles.
      if (phases != Phases::kDecode) {
        const double bound =
            1.0 / (MatrixMacs() / TilePeak(w.type) +
                   AttentionMacs((kPrompt - kChunk) / 2.0 + kChunk) / TilePeak(zk::kWeightF32));
        const auto start = Clock::now();
        for (int64_t h = 0; h < kPrompt && ok; h += kChunk) {
          Prepare(p, kChunk, h, &rng);
          ok = p.Run();
        }
        const double prefill = kPrompt / Seconds(start, Clock::now());
        if (r > 0) {
          out->prefill.push_back(prefill);
          out->prefill_bound.push_back(bound);
        }
        // A prompt of one chunk: no history to attend over.
        const double short_bound = 1.0 / (MatrixMacs() / TilePeak(w.type) +
                                          AttentionMacs(kChunk) / TilePeak(zk::kWeightF32));
        Prepare(p, kChunk, 0, &rng);
        const auto short_start = Clock::now();
        ok = ok && p.Run();
        const double short_prefill = kChunk / Seconds(short_start, Clock::now());
        if (r > 0) {
          out->short_prefill.push_back(short_prefill);
          out->short_prefill_bound.push_back(short_bound);
        }
      }
      if (phases != Phases::kPrefill) {
        const double bound =
            ReadBandwidth(bandwidth_buffer) / DecodeBytes(w, kPrompt + kDecodeSteps / 2.0);
        const auto start = Clock::now();
        for (int64_t step = 0; step < kDecodeSteps && ok; ++step) {
          Prepare(d, 1, kPrompt + step, &rng);
          ok = d.Run();
        }
        const double decode = kDecodeSteps / Seconds(start, Clock::now());
        if (r > 0) {
          out->decode.push_back(decode);
          out->decode_bound.push_back(bound);
        }
      }
    }
  }
  zrDNNRelease(pack);
  return ok;
}

// Tokens per second this engine sets out to reach on a machine with a matrix unit: one and a half
// times another engine's figures on the same shape and machine kind.
struct Target {
  const char* weights;
  const char* phase;
  double tokens_per_second;
};
constexpr Target kTargets[] = {
    {"int8", "prefill", 740.0}, {"int8", "prefill128", 980.0}, {"float16", "prefill", 310.0}};

void Print(const char* weights, const char* phase, const std::vector<double>& tps,
           const std::vector<double>& bound) {
  std::vector<double> share;
  for (size_t i = 0; i < tps.size(); ++i) share.push_back(tps[i] / bound[i]);
  const torv::bench::Spread t = Summary(tps), b = Summary(bound), s = Summary(share);
  std::string target;
  for (const Target& g : kTargets) {
    if (std::strcmp(g.weights, weights) == 0 && std::strcmp(g.phase, phase) == 0) {
      target = ">= " + std::to_string(static_cast<int>(g.tokens_per_second));
    }
  }
  std::printf("%-8s %-10s %7.1f (%6.1f-%6.1f) %7.1f (%6.1f-%6.1f) %5.0f%% (%3.0f-%3.0f%%) %8s\n",
              weights, phase, t.median, t.low, t.high, b.median, b.low, b.high, 100 * s.median,
              100 * s.low, 100 * s.high, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int repeats = 5;
  Phases phases = Phases::kBoth;
  std::string only;  // one weight type, or empty for both
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--packs" && !value.empty()) {
      dir = value;
    } else if (option == "--repeats" && std::atoi(value.c_str()) > 0) {
      repeats = std::atoi(value.c_str());
    } else if (option == "--phase" &&
               (value == "decode" || value == "prefill" || value == "both")) {
      phases = value == "decode" ? Phases::kDecode
                                 : (value == "prefill" ? Phases::kPrefill : Phases::kBoth);
    } else if (option == "--weights" &&
               (value == "float16" || value == "int8" || value == "both")) {
      only = value == "both" ? "" : value;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_decoder [--packs DIR] [--repeats N] [--phase decode|prefill|both]\n"
          "                     [--weights float16|int8|both]\n");
      return option == "--help" ? 0 : 2;
    }
  }
  const Weights weights[] = {{"float16", zk::kWeightF16, 2.0}, {"int8", zk::kWeightI8, 1.0}};
  // As large as the float16 weights, so that no cache holds it.
  const HugePageFloats bandwidth_buffer(static_cast<size_t>(MatrixMacs() * 2.0 / 4.0));
  std::printf(
      "decoder bench: Qwen2-0.5B shape (%lld layers, hidden %lld, %lld/%lld heads, ffn %lld, "
      "vocab %lld), kernels %s; prefill %lld-token prompts in %lld-row chunks, decode %lld steps "
      "after them\n",
      static_cast<long long>(kLayers), static_cast<long long>(kHidden),
      static_cast<long long>(kHeads), static_cast<long long>(kKvHeads),
      static_cast<long long>(kFfn), static_cast<long long>(kVocab), zk::IsaName(zk::Active().isa),
      static_cast<long long>(kPrompt), static_cast<long long>(kChunk),
      static_cast<long long>(kDecodeSteps));
  std::printf(
      "median (min-max) of %d rounds; bounds: decode = read bandwidth / bytes per token, "
      "prefill = multiply-adds per token at the tiles' peak\n",
      repeats);
  std::printf("%-8s %-10s %24s %24s %15s %8s\n", "weights", "phase", "tokens/s", "bound", "share",
              "target");
  for (const Weights& w : weights) {
    if (!only.empty() && only != w.name) continue;
    const std::string path = EnsurePack(dir, w.name, w.type);
    Rounds r;
    if (path.empty() || !Measure(path, w, repeats, phases, bandwidth_buffer, &r)) {
      std::fprintf(stderr, "the %s run failed\n", w.name);
      return 1;
    }
    if (!r.decode.empty()) Print(w.name, "decode", r.decode, r.decode_bound);
    if (!r.prefill.empty()) Print(w.name, "prefill", r.prefill, r.prefill_bound);
    if (!r.short_prefill.empty()) {
      Print(w.name, "prefill128", r.short_prefill, r.short_prefill_bound);
    }
  }
  return 0;
}
