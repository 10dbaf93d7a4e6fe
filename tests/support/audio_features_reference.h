// The omni audio front end's reference, tests/reference/audio_features_reference.py, run by
// TORV_REFERENCE_PYTHON (Debian's interpreter with python3-numpy) from TORV_REFERENCE_DIR; and the
// clips both sides are given.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/npy.h"
#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace torv::testing {

// A speech-like clip at 16 kHz: two tones whose loudness swells and fades, over quiet noise, so
// that frames differ in level and the dynamic-range floor matters.
inline std::vector<float> SyntheticClip(int64_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const double low = 180.0 + 40.0 * (seed % 5);
  std::vector<float> clip(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t);
    const double tones =
        std::sin(2.0 * M_PI * low * t) + 0.4 * std::sin(2.0 * M_PI * 2.9 * low * t);
    clip[i] = static_cast<float>(0.4 * swell * tones) + noise(rng);
  }
  return clip;
}

struct AudioReference {
  std::string failure;                        // empty when the reference ran
  std::vector<std::vector<double>> mel_bank;  // [128][201]
  std::vector<int32_t> frames;                // valid frames of each clip
  std::vector<NpyArray> features;             // [128, 3000] float32 of each clip
};

// The bank and the features of each clip, computed by the reference below dir.
inline AudioReference RunAudioFeaturesReference(const TempDir& dir,
                                                const std::vector<std::vector<float>>& clips) {
  AudioReference reference;
  const std::string bank = dir.Path("mel_bank.npy");
  std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                        ShellQuote(ReferencePath("audio_features_reference.py")) + " " +
                        ShellQuote(bank);
  std::vector<std::string> outputs;
  for (size_t i = 0; i < clips.size(); ++i) {
    const std::string clip = dir.Path("clip" + std::to_string(i) + ".npy");
    outputs.push_back(dir.Path("features" + std::to_string(i) + ".npy"));
    if (!WriteNpy<float>(clip, {static_cast<int64_t>(clips[i].size())}, clips[i])) {
      reference.failure = "cannot write " + clip;
      return reference;
    }
    command += " " + ShellQuote(clip) + " " + ShellQuote(outputs.back());
  }
  const CommandResult result = RunCommand(command);
  if (result.exit_code != 0) {
    reference.failure = command + " exited with " + std::to_string(result.exit_code) +
                        " (scripts/setup.sh installs python3-numpy)";
    return reference;
  }
  const NpyArray bank_array = ReadNpy(bank);
  if (bank_array.shape.size() != 2) {
    reference.failure = "the reference wrote no bank";
    return reference;
  }
  const auto cols = static_cast<size_t>(bank_array.shape[1]);
  for (int64_t r = 0; r < bank_array.shape[0]; ++r) {
    const auto from = bank_array.values.begin() + static_cast<std::ptrdiff_t>(r * cols);
    reference.mel_bank.emplace_back(from, from + static_cast<std::ptrdiff_t>(cols));
  }
  if (!clips.empty()) {
    reference.frames = nlohmann::json::parse(result.out).at("frames").get<std::vector<int32_t>>();
  }
  for (const std::string& output : outputs) reference.features.push_back(ReadNpy(output));
  return reference;
}

}  // namespace torv::testing
