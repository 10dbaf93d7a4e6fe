// Two omni handles preparing audio at once: front ends made, used and destroyed on two threads
// together (FFTW's planner is shared by the process), each giving the features it gives alone.
// Meant for the thread sanitizer build (label concurrency).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "lm_model/omni_model/log_mel.h"
#include "support/audio_features_reference.h"

namespace torv::lm_model::omni {
namespace {

// A triangular bank over neighbouring bins: real-looking sparsity without the reference script.
std::vector<std::vector<double>> TriangleBank() {
  std::vector<std::vector<double>> bank(kMelBins, std::vector<double>(kFrequencyBins, 0.0));
  for (int64_t m = 0; m < kMelBins; ++m) {
    const int64_t centre = 1 + m * (kFrequencyBins - 2) / kMelBins;
    bank[m][centre - 1] = 0.5;
    bank[m][centre] = 1.0;
    bank[m][centre + 1] = 0.5;
  }
  return bank;
}

TEST(LogMelConcurrency, TwoFrontEndsPlanComputeAndCloseAtOnce) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 3;
  const std::vector<std::vector<double>> bank = TriangleBank();
  std::vector<std::vector<float>> clips;
  std::vector<LogMel> alone(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    clips.push_back(testing::SyntheticClip(24000 + 8000 * i, static_cast<uint32_t>(i + 3)));
    std::unique_ptr<LogMelFrontEnd> front_end;
    ASSERT_EQ(LogMelFrontEnd::Create(bank, front_end), 0);
    ASSERT_EQ(front_end->Compute(clips[i].data(), static_cast<int64_t>(clips[i].size()), alone[i]),
              0);
  }

  std::vector<std::vector<LogMel>> together(kThreads, std::vector<LogMel>(kRounds));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<LogMelFrontEnd> front_end;
        if (LogMelFrontEnd::Create(bank, front_end) != 0 ||
            front_end->Compute(clips[i].data(), static_cast<int64_t>(clips[i].size()),
                               together[i][round]) != 0) {
          ++failures[i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], 0) << "thread " << i;
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(together[i][round].values, alone[i].values) << "thread " << i << " round " << round;
      EXPECT_EQ(together[i][round].valid_frames, alone[i].valid_frames);
    }
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
