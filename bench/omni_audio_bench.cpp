// The omni audio front end's speed: a 30-second clip's samples to its log-mel features (the
// filter bank loaded and the transform planned beforehand), the chunk inputs of the window, and
// the NumPy reference of the same features (tests/reference/audio_features_reference.py, the
// clip in memory) timed in the same run. Target: 5x faster than NumPy.
//
// Figures are wall times, the median of the runs and, in brackets, the fastest run: on a machine
// that others share the fastest is the closer to the work itself. The runs of both sides come in
// alternating rounds, so that both meet the same load; the speed-up is the median of the rounds'
// ratios.
//
//   bench_omni_audio [runs]   (default 50, in 5 rounds)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lm_model/omni_model/audio_chunks.h"
#include "lm_model/omni_model/log_mel.h"
#include "support/audio_features_reference.h"
#include "support/temp_dir.h"
#include "wall_times.h"

namespace {

namespace omni = torv::lm_model::omni;
using torv::bench::Time;
using torv::bench::Times;

constexpr double kTargetSpeedUp = 5.0;
constexpr int kRounds = 5;

// The median of the rounds' medians, and the fastest run of all.
Times Median(std::vector<Times> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Times& a, const Times& b) { return a.median_ms < b.median_ms; });
  double fastest = rounds.front().min_ms;
  for (const Times& t : rounds) fastest = std::min(fastest, t.min_ms);
  return {rounds[rounds.size() / 2].median_ms, fastest};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  torv::testing::TempDir dir;
  const torv::testing::AudioReference bank = torv::testing::RunAudioFeaturesReference(dir, {});
  if (!bank.failure.empty()) {
    std::fprintf(stderr, "%s\n", bank.failure.c_str());
    return 1;
  }
  std::unique_ptr<omni::LogMelFrontEnd> front_end;
  if (omni::LogMelFrontEnd::Create(bank.mel_bank, front_end) != 0) return 1;
  const std::vector<float> clip = torv::testing::SyntheticClip(omni::kAudioMaxSamples, 5);

  omni::LogMel mel;
  std::vector<Times> ours;
  std::vector<Times> numpy;
  std::vector<double> ratios;
  const int per_round = std::max(1, runs / kRounds);
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(Time(per_round, [&] {
      return front_end->Compute(clip.data(), static_cast<int64_t>(clip.size()), mel);
    }));
    numpy.push_back(torv::bench::ReferenceTimes("audio_features_reference.py", per_round, ""));
    ratios.push_back(numpy.back().median_ms / ours.back().median_ms);
  }
  const Times features = Median(ours);
  const Times reference = Median(numpy);
  std::sort(ratios.begin(), ratios.end());
  const double speed_up = ratios[ratios.size() / 2];
  omni::AudioChunkInputs inputs;
  const Times chunks = Time(runs, [&] {
    for (int32_t i = 0; i < omni::AudioChunkCount(mel.valid_frames); ++i) {
      if (omni::BuildAudioChunk(mel, i, inputs) != 0) return -1;
    }
    return 0;
  });

  std::printf("omni audio front end, wall time of %d runs: median (fastest)\n\n", runs);
  std::printf("%-40s %8.2f (%5.2f) ms\n", "30 s clip to log-mel features", features.median_ms,
              features.min_ms);
  std::printf("%-40s %8.2f (%5.2f) ms\n", "NumPy reference of the same features",
              reference.median_ms, reference.min_ms);
  std::printf("%-40s %8.1fx          target at least %.0fx: %s\n", "speed-up over NumPy", speed_up,
              kTargetSpeedUp, speed_up >= kTargetSpeedUp ? "ok" : "UNDER");
  std::printf("%-40s %8.2f (%5.2f) ms\n", "the window's 15 chunk inputs", chunks.median_ms,
              chunks.min_ms);
  return 0;
}
