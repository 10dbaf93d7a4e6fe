// libFuzzer target for the omni audio front end. Every input is a clip of float samples (the
// host's byte order, as a decoder or the online feed hands them over): the front end must refuse
// it with a message or give finite features within the dynamic range of the window, and the
// chunks of its frames must run through the encoder with the rows the prompt expects.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lm_model/omni_model/audio_encode.h"
#include "lm_model/omni_model/log_mel.h"

namespace {

namespace omni = torv::lm_model::omni;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Triangles over neighbouring bins, and one negative weight: a bank from a file may hold one.
const omni::LogMelFrontEnd& FrontEnd() {
  static const std::unique_ptr<omni::LogMelFrontEnd> front_end = [] {
    std::vector<std::vector<double>> bank(omni::kMelBins,
                                          std::vector<double>(omni::kFrequencyBins, 0.0));
    for (int64_t m = 0; m < omni::kMelBins; ++m) {
      const int64_t centre = 1 + m * (omni::kFrequencyBins - 2) / omni::kMelBins;
      bank[m][centre - 1] = 0.5;
      bank[m][centre] = 1.0;
      bank[m][centre + 1] = 0.5;
    }
    bank[7][3] = -0.25;
    std::unique_ptr<omni::LogMelFrontEnd> made;
    if (omni::LogMelFrontEnd::Create(bank, made) != 0) std::abort();
    return made;
  }();
  return *front_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<float> samples(size / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
  omni::LogMel mel;
  if (FrontEnd().Compute(samples.data(), static_cast<int64_t>(samples.size()), mel) != 0) {
    Check(mel.values.empty() && mel.valid_frames == 0);
    return 0;
  }
  Check(mel.valid_frames == omni::AudioValidFrames(static_cast<int64_t>(samples.size())));
  Check(mel.values.size() == static_cast<size_t>(omni::kMelBins) * omni::kAudioMaxFrames);
  const auto [low, high] = std::minmax_element(mel.values.begin(), mel.values.end());
  // The floor keeps 8 decades below the largest value, which (x + 4) / 4 maps to 2.
  Check(std::isfinite(*low) && std::isfinite(*high) && *high - *low <= 2.0f + 1e-5f);

  std::vector<std::vector<float>> embeds;
  const omni::AudioEncoderRun encoder = [](const omni::AudioChunkInputs& inputs,
                                           std::vector<std::vector<float>>& rows) {
    Check(inputs.frames >= 1 && inputs.frames <= omni::kAudioChunkFrames);
    rows.assign(50, std::vector<float>{inputs.mel[0]});
    return 0;
  };
  Check(omni::EncodeAudioChunks(mel, encoder, embeds) == 0);
  int32_t expected = 0;
  for (int32_t i = 0; i < omni::AudioChunkCount(mel.valid_frames); ++i) {
    expected += omni::AudioChunkOutputRows(omni::AudioChunkFrames(mel.valid_frames, i));
  }
  Check(embeds.size() == static_cast<size_t>(expected));
  return 0;
}
