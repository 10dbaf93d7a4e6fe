// The omni audio encoder's front end: 16 kHz mono samples to the log-mel features of one fixed
// 30-second window, the features the encoder was trained with (Whisper's): a 400-point transform
// of periodic-Hann-windowed frames every 160 samples over the clip reflect-padded by 200 samples
// at both ends, the power of each bin, a 128 x 201 mel filter bank, base-10 logarithm, a floor 8
// below the window's maximum and the map (x + 4) / 4.
//
// Threads: a front end is immutable once made, so several threads may compute with one at once;
// each computation spreads its frames and mel rows over the machine's cores.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lm_model/omni_model/audio_format.h"
#include "lm_model/omni_model/real_fft.h"
#include "lm_model/omni_model/resources.h"

namespace torv::lm_model::omni {

// The 30-second analysis window.
inline constexpr int32_t kAudioHop = 160;         // samples between frames (10 ms)
inline constexpr int32_t kAudioWindow = 400;      // samples per frame and transform points
inline constexpr int32_t kAudioReflectPad = 200;  // half a window, so frame t centres on t x hop
inline constexpr int32_t kAudioMaxFrames = 3000;

// The features of one clip, laid out flat for the chunk copies: row m (mel bin m) holds the
// kAudioMaxFrames frames of the window.
struct LogMel {
  std::vector<float> values;  // [kMelBins][kAudioMaxFrames], row-major
  int32_t valid_frames = 0;   // frames that cover the clip's samples, 1 .. kAudioMaxFrames
  const float* Row(int64_t bin) const { return values.data() + bin * kAudioMaxFrames; }
};

// w[i] = 0.5 - 0.5 cos(2 pi i / length), i < length: the periodic Hann window. Empty for a length
// below 1.
std::vector<double> HanningWindow(int32_t length);

// Frames that cover `samples` samples: ceil(samples / hop), capped at the window's 3000 frames so
// that a clip longer than 30 s never asks for columns that were not computed; 0 for no samples.
int32_t AudioValidFrames(int64_t samples);

class LogMelFrontEnd {
 public:
  LogMelFrontEnd(const LogMelFrontEnd&) = delete;
  LogMelFrontEnd& operator=(const LogMelFrontEnd&) = delete;

  // Plans the transform and takes the filter bank (kMelBins rows of kFrequencyBins weights, as
  // LoadMelFiltersT reads it). 0, or -1 after one error line when the bank has another shape or
  // a weight that is not a finite number, or the transform cannot be planned.
  static int32_t Create(const std::vector<std::vector<double>>& mel_filters,
                        std::unique_ptr<LogMelFrontEnd>& out);

  // The features of the first count samples (16 kHz mono) into out, whose buffer is reused; a
  // clip shorter than 30 s is padded with silence, samples after the first 480 000 are never
  // read. 0, or -1 after one error line when there are no samples, count is negative, samples is
  // null or a sample read is not a finite number (out is then left as it was), or memory runs out
  // (out is then emptied).
  int32_t Compute(const float* samples, int64_t count, LogMel& out) const;

 private:
  // The span of a filter's non-zero weights: a mel filter covers a few bins only, and leaving out
  // the zero weights changes no sum, since every power is a finite number of at least 0.
  struct FilterSpan {
    int32_t first = 0;
    std::vector<double> weights;
  };
  LogMelFrontEnd() = default;
  // Frames [first, first + n) of the clip's first `used` samples: their power into `power` (bins
  // of n frames), then their features into `values` (before the floor), raising `largest`.
  void ProjectBlock(const float* samples, int64_t used, int64_t first, int32_t n,
                    RealFft::Scratch& scratch, double* power, float* values, float& largest) const;
  std::unique_ptr<RealFft> fft_;
  std::vector<double> window_;
  std::vector<FilterSpan> filters_;
};

}  // namespace torv::lm_model::omni
