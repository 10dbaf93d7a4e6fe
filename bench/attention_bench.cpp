// One layer's attention on the Qwen2-0.5B shape (14 query and 2 key-value heads of 64, float16
// cache rows in a window of 2048), run by itself over and over: a decode step after 64 and after
// 1536 tokens of context, and what the second adds for 24 layers next to its bound, the read of
// the extra keys and values at this machine's read bandwidth (target: within 1.5 times). A
// prefill chunk of 128 rows after 1024 tokens is printed beside it. Without the weights' traffic
// and the rest of the step around it, the figure stays readable on a shared machine.
//
// Usage: bench_attention [--repeats N]
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "decoder_shape.h"
#include "dnn/kinds/common/attention.h"
#include "dnn/pack_format.h"

namespace {

using namespace torv::bench;
using namespace torv::bench::decoder;
namespace kinds = zr::host::kinds;

constexpr int64_t kCalls = 50;  // calls timed per figure and round

// A layer's inputs: queries and new rows of `rows` rows, float16 caches and a causal mask that
// opens `history` keys before them.
class LayerInputs {
 public:
  LayerInputs(int64_t rows, int64_t history)
      : shape_{rows, kLongWindow, kHeads, kKvHeads, kHeadDim} {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const int64_t width = kKvHeads * kHeadDim;
    q_.resize(rows * kHeads * kHeadDim);
    k_new_.resize(rows * width);
    v_new_.resize(rows * width);
    for (auto* v : {&q_, &k_new_, &v_new_}) {
      for (float& x : *v) x = value(rng);
    }
    // Small float16 values: exponent 0x3 and random mantissas, both signs.
    k_cache_.resize(kLongWindow * width);
    v_cache_.resize(kLongWindow * width);
    for (auto* c : {&k_cache_, &v_cache_}) {
      for (uint16_t& x : *c) x = static_cast<uint16_t>(0x3000 | (rng() & 0x83ff));
    }
    props_.data_type = zr::pack::kFloat16;
    props_.scale_num = 1;
    props_.scales[0] = 1.0f;
    mask_.assign(rows * kLongWindow, -std::numeric_limits<float>::max());
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = kLongWindow - rows - history; c <= kLongWindow - rows + r; ++c) {
        mask_[r * kLongWindow + c] = 0.0f;
      }
    }
    ranges_ = kinds::FindKeyRanges(zk::Active(), mask_.data(), rows, kLongWindow);
    out_.resize(q_.size());
  }

  // Seconds of one call.
  double Time(kinds::AttentionScratch* scratch) {
    kinds::AttentionArgs a{q_.data(),
                           k_new_.data(),
                           v_new_.data(),
                           {reinterpret_cast<const uint8_t*>(k_cache_.data()), &props_},
                           {reinterpret_cast<const uint8_t*>(v_cache_.data()), &props_},
                           mask_.data(),
                           &ranges_,
                           out_.data()};
    const auto start = Clock::now();
    kinds::Attend(zk::Active(), shape_, a, scratch);
    return Seconds(start, Clock::now());
  }

 private:
  kinds::AttentionShape shape_;
  std::vector<float> q_, k_new_, v_new_, mask_, out_;
  std::vector<uint16_t> k_cache_, v_cache_;
  zrDNNTensorProperties props_{};
  kinds::KeyRanges ranges_;
};

// Median seconds of kCalls calls.
double Median(LayerInputs* inputs, kinds::AttentionScratch* scratch) {
  std::vector<double> seconds;
  for (int64_t i = 0; i < kCalls; ++i) seconds.push_back(inputs->Time(scratch));
  return Summary(seconds).median;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = RepeatsOption(argc, argv, "bench_attention");
  LayerInputs near(1, kShortContext), far(1, kLongContext), chunk(kChunk, 1024);
  kinds::AttentionScratch scratch;
  const HugePageFloats bandwidth_buffer(static_cast<size_t>(MatrixMacs() * 2.0 / 4.0));
  std::vector<double> added, bound, ratio, prefill;
  for (int r = 0; r <= repeats; ++r) {
    const double b = ExtraContextBytes() / ReadBandwidth(bandwidth_buffer);
    const double a = kLayers * (Median(&far, &scratch) - Median(&near, &scratch));
    const double p = kLayers * Median(&chunk, &scratch);
    if (r == 0) continue;  // warms up
    added.push_back(1e3 * a);
    bound.push_back(1e3 * b);
    ratio.push_back(a / b);
    prefill.push_back(1e3 * p);
  }
  std::printf(
      "attention: Qwen2-0.5B shape, float16 cache, window %lld, kernels %s; median (min-max) of "
      "%d rounds, each figure the median of %lld calls, for 24 layers\n",
      static_cast<long long>(kLongWindow), zk::IsaName(zk::Active().isa), repeats,
      static_cast<long long>(kCalls));
  PrintSpread("ms a decode step adds from 64 to 1536 tokens", added);
  PrintSpread("bound ms: the extra keys and values read once", bound);
  PrintSpread("ms of a 128-row prefill chunk after 1024 tokens", prefill);
  PrintAgainstTarget(ratio);
  return 0;
}
