/*
 * Builds the triangular mel filter bank of an audio front end and renders it as text. HzToMel and
 * MelToHz convert between hertz and the piecewise Slaney scale. SlaneyMelFilterBank spaces mels +
 * 2 edges evenly in mel from 0 Hz to Nyquist, maps them back to hertz, and evaluates every
 * triangle at each transform bin's frequency. MelFilterText prints the flat row-major result with
 * a newline after every `columns` values.
 */
#include "bundle/mel_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torv::pack {
namespace {

// The Slaney scale: 3 mels per 200 Hz up to 1 kHz, then a factor of 6.4 every 27 mels.
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
// 1000 / (200 / 3) = 15 mels, so the linear and logarithmic pieces meet at 1 kHz.
constexpr double kBreakMel = kBreakHz / kLinearHzPerMel;
const double kLogStep = std::log(6.4) / 27.0;

double HzToMel(double hz) {
  if (hz < kBreakHz) return hz / kLinearHzPerMel;
  // Example: 6400 Hz is 6.4 times the break, so it gives 15 + 27 = 42 mels.
  return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double MelToHz(double mel) {
  if (mel < kBreakMel) return mel * kLinearHzPerMel;
  return kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

}  // namespace

std::vector<double> SlaneyMelFilterBank(int64_t mels, int64_t fft_size, int64_t sample_rate) {
  const int64_t bins = fft_size / 2 + 1;
  const double nyquist = sample_rate / 2.0;
  // Filter m rises from edge m to its peak at edge m + 1 and falls to edge m + 2.
  std::vector<double> edges(static_cast<size_t>(mels + 2));
  const double top = HzToMel(nyquist);
  for (int64_t i = 0; i < mels + 2; ++i) {
    // Edge i sits at fraction i / (mels + 1) of the top mel, so edges[0] is 0 Hz and the last edge
    // is Nyquist.
    edges[i] = MelToHz(top * static_cast<double>(i) / static_cast<double>(mels + 1));
  }
  std::vector<double> bank(static_cast<size_t>(mels * bins));
  for (int64_t m = 0; m < mels; ++m) {
    const double low = edges[m], peak = edges[m + 1], high = edges[m + 2];
    // A triangle of base high - low and peak 1 has area (high - low) / 2, so this factor gives it
    // unit area in hertz.
    const double area_scale = 2.0 / (high - low);
    for (int64_t f = 0; f < bins; ++f) {
      // With a 400-point transform at 16 kHz there are 201 bins, 40 Hz apart, from 0 to 8000 Hz.
      const double hz = nyquist * static_cast<double>(f) / static_cast<double>(bins - 1);
      const double rising = (hz - low) / (peak - low);
      const double falling = (high - hz) / (high - peak);
      // The smaller ramp is 1 at the peak and negative outside [low, high], where the clamp makes
      // it 0.
      bank[m * bins + f] = std::max(0.0, std::min(rising, falling)) * area_scale;
    }
  }
  return bank;
}

std::string MelFilterText(const std::vector<double>& bank, int64_t columns) {
  std::string text;
  char number[32];
  for (size_t i = 0; i < bank.size(); ++i) {
    std::snprintf(number, sizeof(number), "%.17g", bank[i]);
    text += number;
    // When the bank holds rows × columns values, every row ends with a newline, the last one
    // included.
    text += (static_cast<int64_t>(i + 1) % columns == 0) ? '\n' : ' ';
  }
  return text;
}

}  // namespace torv::pack
