// The Qwen2-0.5B-shaped decoder network the runtime's benchmarks run on (24 layers, hidden 896,
// 14 query and 2 key-value heads, feed-forward 4864, vocabulary 151936, separate output head;
// random weights), its packs, inputs and the bounds its runs are compared with: multiply-adds
// per token and the read bandwidth of this machine; the benches' options and the long-context
// comparison they print.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "host/host_api.h"
#include "kernels/kernels.h"
#include "runtime_bench.h"
#include "sources/random_checkpoint.h"
#include "targets/decoder_pack.h"

namespace torv::bench::decoder {

namespace zk = zr::kernels;

constexpr int64_t kLayers = 24, kHidden = 896, kHeads = 14, kKvHeads = 2, kHeadDim = 64;
constexpr int64_t kFfn = 4864, kVocab = 151936;
constexpr int64_t kChunk = 128;        // prefill rows per run
constexpr int64_t kWindow = 1024;      // keys a run attends over
constexpr int64_t kPrompt = 512;       // a prefill: four chunks, each over the ones before
constexpr double kCacheElement = 2.0;  // bytes of a float16 cache element

// Multiply-adds of one token through the matrices.
inline double MatrixMacs() {
  const double per_layer = kHidden * kHeads * kHeadDim * 2.0 + kHidden * kKvHeads * kHeadDim * 2.0 +
                           kHidden * kFfn * 3.0;
  return kLayers * per_layer + static_cast<double>(kHidden) * kVocab;
}

// Multiply-adds of one token's attention over `keys` keys (scores and weighted values).
inline double AttentionMacs(double keys) { return kLayers * kHeads * keys * kHeadDim * 2.0; }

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
inline double ReadBandwidth(const HugePageFloats& buffer) {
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
inline void DropCachedPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The pack of `weights` with a cache window of `window` keys in dir, built on first use and
// dropped from the page cache otherwise; empty after a message when it cannot be built.
inline std::string EnsurePack(const std::string& dir, const char* weights, int32_t type,
                              int64_t window) {
  const std::string path = dir + "/qwen2-0.5b-shape-random-" + weights +
                           (window == kWindow ? "" : "-" + std::to_string(window)) + ".zrm";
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
  options.cache = window;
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
inline void Prepare(const torv::bench::ModelRunner& model, int64_t rows, int64_t history,
                    int64_t window, std::mt19937* rng) {
  auto* ids = static_cast<int32_t*>(model.Input(0).mem.virt_addr);
  auto* positions = static_cast<int32_t*>(model.Input(1).mem.virt_addr);
  auto* mask = static_cast<float*>(model.Input(2).mem.virt_addr);
  for (int64_t r = 0; r < rows; ++r) {
    ids[r] = static_cast<int32_t>((*rng)() % kVocab);
    positions[r] = static_cast<int32_t>(history + r);
    for (int64_t c = 0; c < window; ++c) {
      const bool open = c >= window - rows - history && c <= window - rows + r;
      mask[r * window + c] = open ? 0.0f : -3.4028235e38f;
    }
  }
}

// The options every bench of this network takes: the directory of its packs and the rounds.
struct BenchOptions {
  std::string packs = ".";
  int repeats = 5;
};

// Takes `option value` into *options when it is --packs DIR or --repeats N (N > 0).
inline bool TakeBenchOption(const std::string& option, const std::string& value,
                            BenchOptions* options) {
  if (option == "--packs" && !value.empty()) {
    options->packs = value;
  } else if (option == "--repeats" && std::atoi(value.c_str()) > 0) {
    options->repeats = std::atoi(value.c_str());
  } else {
    return false;
  }
  return true;
}

// Attention at long context: what a decoded token's attention adds from kShortContext to
// kLongContext tokens of context in a window of kLongWindow, against the read of the extra
// keys and values of every layer (float16 cache rows); the target is a ratio of 1.5 at most.
inline constexpr int64_t kLongWindow = 2048, kShortContext = 64, kLongContext = 1536;
inline constexpr double kLongContextTarget = 1.5;

inline double ExtraContextBytes() {
  return kLayers * 2.0 * (kLongContext - kShortContext) * kKvHeads * kHeadDim * kCacheElement;
}

// "label median (min-max)" of v.
inline void PrintSpread(const char* label, const std::vector<double>& v) {
  const Spread s = Summary(v);
  std::printf("%-52s %7.2f (%6.2f-%6.2f)\n", label, s.median, s.low, s.high);
}

// The ratios of added time to its bound, next to the target.
inline void PrintAgainstTarget(const std::vector<double>& ratio) {
  const Spread q = Summary(ratio);
  std::printf("added / bound %.2f (%.2f-%.2f), target %.1f\n", q.median, q.low, q.high,
              kLongContextTarget);
}

}  // namespace torv::bench::decoder
