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
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder_shape.h"
#include "dnn/zr_runtime.h"
#include "kernels/kernels.h"
#include "runtime_bench.h"

namespace {

using namespace torv::bench::decoder;
using torv::bench::Clock;
using torv::bench::Seconds;
using torv::bench::Summary;
using torv::bench::TilePeak;

constexpr int64_t kDecodeSteps = 32;  // a decode: steps after the prompt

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
          Prepare(p, kChunk, h, kWindow, &rng);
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
        Prepare(p, kChunk, 0, kWindow, &rng);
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
          Prepare(d, 1, kPrompt + step, kWindow, &rng);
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
  BenchOptions options;
  Phases phases = Phases::kBoth;
  std::string only;  // one weight type, or empty for both
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (TakeBenchOption(option, value, &options)) continue;
    if (option == "--phase" && (value == "decode" || value == "prefill" || value == "both")) {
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
      options.repeats);
  std::printf("%-8s %-10s %24s %24s %15s %8s\n", "weights", "phase", "tokens/s", "bound", "share",
              "target");
  for (const Weights& w : weights) {
    if (!only.empty() && only != w.name) continue;
    const std::string path = EnsurePack(options.packs, w.name, w.type, kWindow);
    Rounds r;
    if (path.empty() || !Measure(path, w, options.repeats, phases, bandwidth_buffer, &r)) {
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
