// DoLmSample on a full vocabulary row (151936 logits, the Qwen vocabulary) of float16, float32
// and int16, with the public default parameters and with top_k 1, against the floor of one
// plain pass that reads the row: the sampler cannot beat the time it takes to see every logit.
//
// Each sampling benchmark reports its median time per call and, beside it, floor_us (the median
// plain read of the same row) and x_floor (time per call / floor), both in CPU time. Target:
// x_floor <= 3 with the defaults. PlainTopk times the first two steps done the straightforward way,
// for comparison.
//
//   build/bench/bench_sampler
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "support/public_sampling.h"
#include "torv_components/lm_mem_manager.h"
#include "torv_components/sampler.h"
#include "utils/cpu_dispatch.h"

namespace {

using torv::torv_components::DataType;
using torv::torv_components::half;
using torv::torv_components::SamplingParams;

constexpr int64_t kVocab = 151936;

// Logits shaped like a language model's: a normal bulk and a handful of clear winners.
template <typename T>
std::vector<T> MakeRow() {
  std::mt19937 rng(42);
  std::normal_distribution<float> bulk(0.0f, 2.0f);
  std::vector<T> row(kVocab);
  for (auto& v : row) v = static_cast<T>(bulk(rng));
  for (int i = 0; i < 8; ++i) row[rng() % kVocab] = static_cast<T>(12.0f + i);
  return row;
}

template <>
std::vector<int16_t> MakeRow<int16_t>() {
  // int16 logits come quantised with a scale; 1/256 keeps the same spread as above.
  const std::vector<float> real = MakeRow<float>();
  std::vector<int16_t> row(kVocab);
  for (int64_t i = 0; i < kVocab; ++i) row[i] = static_cast<int16_t>(real[i] * 256.0f);
  return row;
}

// The plain read: every byte of the row, eight at a time, summed.
TORV_CPU_CLONES uint64_t ReadRow(const unsigned char* bytes, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof(word));
    sum += word;
  }
  return sum;
}

// CPU time of this thread: on a machine shared with other work, wall time would count the
// moments this thread was not running.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

template <typename T>
double FloorSeconds(const std::vector<T>& row) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.data());
  std::vector<double> times;
  for (int i = 0; i < 401; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadRow(bytes, row.size() * sizeof(T)));
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

SamplingParams PublicDefaults() { return torv::testing::PublicSamplingDefaults(); }

SamplingParams TopOne() {
  SamplingParams params = PublicDefaults();
  params.top_k = 1;
  return params;
}

template <typename T>
void BM_ReadRow(benchmark::State& state) {
  const std::vector<T> row = MakeRow<T>();
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.data());
  for (auto _ : state) benchmark::DoNotOptimize(ReadRow(bytes, row.size() * sizeof(T)));
  state.SetBytesProcessed(state.iterations() * row.size() * sizeof(T));
}

template <typename T>
void BM_DoLmSample(benchmark::State& state, DataType code, SamplingParams params) {
  const std::vector<T> row = MakeRow<T>();
  const double floor = FloorSeconds(row);
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        torv::torv_components::DoLmSample(code, row.data(), 0, kVocab, params, 1.0f));
  }
  const double per_call = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor * 1e6;
  state.counters["x_floor"] = per_call / floor;
}

// The peer: steps 1 and 2 as written, a candidate for every logit and a partial sort.
template <typename T>
void BM_PlainTopk(benchmark::State& state, int32_t k) {
  const std::vector<T> row = MakeRow<T>();
  torv::torv_components::CandidateList list;
  for (auto _ : state) {
    list.clear();
    list.reserve(kVocab);
    for (int64_t i = 0; i < kVocab; ++i) {
      list.push_back({static_cast<int32_t>(i), static_cast<float>(row[i])});
    }
    torv::torv_components::DoTopkSample(list, k);
    benchmark::DoNotOptimize(list.data());
  }
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
}

template <typename T>
void Register(const std::string& type, DataType code) {
  benchmark::RegisterBenchmark(("ReadRow/" + type).c_str(), BM_ReadRow<T>)->Apply(Configure);
  benchmark::RegisterBenchmark(("DoLmSample/" + type + "/defaults").c_str(), BM_DoLmSample<T>, code,
                               PublicDefaults())
      ->Apply(Configure);
  benchmark::RegisterBenchmark(("DoLmSample/" + type + "/top_k_1").c_str(), BM_DoLmSample<T>, code,
                               TopOne())
      ->Apply(Configure);
  benchmark::RegisterBenchmark(("PlainTopk/" + type + "/top_k_10").c_str(), BM_PlainTopk<T>, 10)
      ->Apply(Configure);
}

}  // namespace

int main(int argc, char** argv) {
  Register<half>("f16", torv::torv_components::kFloat16);
  Register<float>("f32", torv::torv_components::kFloat32);
  Register<int16_t>("i16", torv::torv_components::kInt16);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
