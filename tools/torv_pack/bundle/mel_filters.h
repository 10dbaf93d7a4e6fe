// The mel filter bank of an audio front end: triangular filters evenly spaced on the Slaney mel
// scale (linear below 1 kHz, logarithmic above), each scaled to unit area ("slaney"
// normalisation), from 0 Hz to half the sample rate; librosa's and Whisper's defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::pack {

// The bank row by row: mels rows of fft_size / 2 + 1 weights, in double precision.
std::vector<double> SlaneyMelFilterBank(int64_t mels, int64_t fft_size, int64_t sample_rate);

// The bank as text, one row per line, its weights separated by spaces, each with the 17
// significant digits that read back to the same double.
std::string MelFilterText(const std::vector<double>& bank, int64_t columns);

}  // namespace torv::pack
