#include "lm_model/omni_model/log_mel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "utils/cpu_dispatch.h"
#include "utils/log.h"
#include "utils/parallel_rows.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The mel energy under which the logarithm is not taken (a floor of -10).
constexpr double kMinMelEnergy = 1e-10;
// The features keep 8 decades below the window's loudest value, then map (x + 4) / 4.
constexpr float kDynamicRange = 8.0f;
constexpr float kLogOffset = 4.0f;
constexpr float kLogScale = 0.25f;

// Frames per thread at least: one transform is about a microsecond, a thread start several.
constexpr int64_t kMinFramesPerThread = 64;
// Frames transformed and projected together: their power (201 bins of 64 frames, 100 KB) stays
// in the cache between the transform and the mel sums.
constexpr int32_t kFrameBlock = 64;

// The clip as the window sees it: samples after `used` are silence up to 30 s, and the 200 samples
// before the start and after the 30 s end are reflected without repeating the edge sample.
struct PaddedClip {
  const float* samples;
  int64_t used;
  double At(int64_t i) const {
    if (i < 0) i = -i;
    if (i >= kAudioMaxSamples) i = 2 * (kAudioMaxSamples - 1) - i;
    return i < used ? static_cast<double>(samples[i]) : 0.0;
  }
};

// log10(x) for a finite x of at least kMinMelEnergy, accurate to about 1e-12 (glibc's log10 is
// one call per value and takes most of the front end's time; this one vectorises). x = m 2^e
// with m in [sqrt(1/2), sqrt(2)), and ln m = 2 atanh((m - 1) / (m + 1)) by its series, whose
// terms past s^11 / 11 stay below 1e-12 there.
inline double FastLog10(double x) {
  constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;
  constexpr uint64_t kExponentOfOne = uint64_t{1023} << 52;
  constexpr uint64_t kSqrt2Bits = 0x3FF6A09E667F3BCDull;
  // The biased exponent read as a double without an integer conversion, which would keep the
  // loop from vectorising: 2^52 + k has k in its low mantissa bits.
  constexpr uint64_t kTwoTo52Bits = uint64_t{0x433} << 52;
  constexpr double kTwoTo52 = 4503599627370496.0;
  constexpr double kLn2 = 0.69314718055994530942;
  constexpr double kInvLn10 = 0.43429448190325182765;
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  uint64_t mantissa_bits = (bits & kMantissa) | kExponentOfOne;
  // A mantissa above sqrt(2) is halved and the exponent raised by one, in integer arithmetic:
  // a branch or a select of floating-point values keeps the loop scalar.
  const uint64_t high = static_cast<uint64_t>(mantissa_bits > kSqrt2Bits);
  mantissa_bits -= high << 52;
  const uint64_t biased_bits = ((bits >> 52) + high) | kTwoTo52Bits;
  double biased;
  std::memcpy(&biased, &biased_bits, sizeof biased);
  double m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  const double e = biased - kTwoTo52 - 1023.0;
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  const double series =
      1.0 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7 + s2 * (1.0 / 9 + s2 * (1.0 / 11)))));
  return (e * kLn2 + 2.0 * s * series) * kInvLn10;
}

// Mel row `span` over n frames of power (rows of `stride` frames, the tile's first frame at
// bin[0]): the weighted sums over the span's bins in increasing order, floored, as float log10.
// Also returns the largest of the tile's n values; they are finite, so the comparison is exact.
TORV_CPU_CLONES float MelLogTile(const double* weights, size_t count, const double* power,
                                 int64_t stride, int32_t n, double* sums, float* out) {
  // Eight frames' sums stay in registers over the whole span; each frame's sum still adds its
  // bins in increasing order.
  constexpr int32_t kLanes = 8;
  int32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    double lanes[kLanes] = {};
    for (size_t k = 0; k < count; ++k) {
      const double weight = weights[k];
      const double* bin = power + static_cast<int64_t>(k) * stride + i;
      for (int32_t j = 0; j < kLanes; ++j) lanes[j] += weight * bin[j];
    }
    std::copy(lanes, lanes + kLanes, sums + i);
  }
  for (; i < n; ++i) {
    double sum = 0.0;
    for (size_t k = 0; k < count; ++k)
      sum += weights[k] * power[static_cast<int64_t>(k) * stride + i];
    sums[i] = sum;
  }
  for (int32_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(FastLog10(std::max(kMinMelEnergy, sums[i])));
  }
  // Per-lane maxima vectorise where one running maximum would stay a scalar chain.
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, -std::numeric_limits<float>::infinity());
  int32_t at = 0;
  for (; at + kLanes <= n; at += kLanes) {
    for (int32_t j = 0; j < kLanes; ++j) lanes[j] = out[at + j] > lanes[j] ? out[at + j] : lanes[j];
  }
  for (; at < n; ++at) lanes[0] = std::max(lanes[0], out[at]);
  return *std::max_element(lanes, lanes + kLanes);
}

// The index of the first sample that is not a finite number, or -1. Blocks are scanned by their
// exponent bits, which vectorises; only a block holding one is searched sample by sample.
TORV_CPU_CLONES int64_t FirstNonFinite(const float* samples, int64_t count) {
  constexpr int64_t kBlock = 1024;
  constexpr uint32_t kExponent = 0x7f800000u;
  for (int64_t first = 0; first < count; first += kBlock) {
    const int64_t last = std::min(count, first + kBlock);
    uint32_t any = 0;
    for (int64_t i = first; i < last; ++i) {
      uint32_t bits;
      std::memcpy(&bits, samples + i, sizeof bits);
      any |= static_cast<uint32_t>((bits & kExponent) == kExponent);
    }
    if (any == 0) continue;
    for (int64_t i = first; i < last; ++i) {
      if (!std::isfinite(samples[i])) return i;
    }
  }
  return -1;
}

TORV_CPU_CLONES void WindowFrame(const double* window, const float* frame, double* in) {
  for (int32_t j = 0; j < kAudioWindow; ++j) in[j] = window[j] * static_cast<double>(frame[j]);
}

}  // namespace

std::vector<double> HanningWindow(int32_t length) {
  std::vector<double> window(static_cast<size_t>(std::max(length, 0)));
  const double step = 2.0 * M_PI / static_cast<double>(length);
  for (int32_t i = 0; i < length; ++i) window[i] = 0.5 - 0.5 * std::cos(step * i);
  return window;
}

int32_t AudioValidFrames(int64_t samples) {
  if (samples <= 0) return 0;
  const int64_t frames = (samples + kAudioHop - 1) / kAudioHop;
  return static_cast<int32_t>(std::min<int64_t>(frames, kAudioMaxFrames));
}

int32_t LogMelFrontEnd::Create(const std::vector<std::vector<double>>& mel_filters,
                               std::unique_ptr<LogMelFrontEnd>& out) {
  if (static_cast<int64_t>(mel_filters.size()) != kMelBins) {
    TORV_LOG_ERROR(kTag, "the mel filter bank has {} rows, the features need {}",
                   mel_filters.size(), kMelBins);
    return -1;
  }
  std::unique_ptr<LogMelFrontEnd> front_end(new LogMelFrontEnd());
  front_end->filters_.resize(kMelBins);
  for (int64_t m = 0; m < kMelBins; ++m) {
    const std::vector<double>& row = mel_filters[m];
    if (static_cast<int64_t>(row.size()) != kFrequencyBins) {
      TORV_LOG_ERROR(kTag, "row {} of the mel filter bank has {} weights, the transform gives {}",
                     m, row.size(), kFrequencyBins);
      return -1;
    }
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t f = 0; f < kFrequencyBins; ++f) {
      if (!std::isfinite(row[f])) {
        TORV_LOG_ERROR(kTag, "the mel filter bank's weight {} of row {} is not a finite number", f,
                       m);
        return -1;
      }
      if (row[f] != 0.0) {
        if (first < 0) first = f;
        last = f;
      }
    }
    FilterSpan& span = front_end->filters_[m];
    if (first >= 0) {
      span.first = first;
      span.weights.assign(row.begin() + first, row.begin() + last + 1);
    }
  }
  front_end->window_ = HanningWindow(kAudioWindow);
  if (RealFft::Create(kAudioWindow, front_end->fft_) != 0) return -1;
  out = std::move(front_end);
  return 0;
}

void LogMelFrontEnd::ProjectBlock(const float* samples, int64_t used, int64_t first, int32_t n,
                                  RealFft::Scratch& scratch, double* power, float* values,
                                  float& largest) const {
  const PaddedClip clip{samples, used};
  const int32_t bins = fft_->bins();
  double* in = scratch.input();
  const double* spectrum = scratch.output();
  for (int32_t i = 0; i < n; ++i) {
    const int64_t start = (first + i) * kAudioHop - kAudioReflectPad;
    if (start >= used && start + kAudioWindow <= kAudioMaxSamples) {
      // Silence: the transform of zeros is zeros.
      for (int32_t f = 0; f < bins; ++f) power[f * kFrameBlock + i] = 0.0;
      continue;
    }
    if (start >= 0 && start + kAudioWindow <= used) {
      const float* frame = samples + start;
      WindowFrame(window_.data(), frame, in);
    } else {
      for (int32_t j = 0; j < kAudioWindow; ++j) in[j] = window_[j] * clip.At(start + j);
    }
    fft_->Run(scratch);
    for (int32_t f = 0; f < bins; ++f) {
      const double re = spectrum[2 * f];
      const double im = spectrum[2 * f + 1];
      power[f * kFrameBlock + i] = re * re + im * im;
    }
  }
  double sums[kFrameBlock];
  for (int64_t m = 0; m < kMelBins; ++m) {
    const FilterSpan& span = filters_[m];
    float* row = values + m * kAudioMaxFrames + first;
    largest =
        std::max(largest, MelLogTile(span.weights.data(), span.weights.size(),
                                     power + span.first * kFrameBlock, kFrameBlock, n, sums, row));
  }
}

int32_t LogMelFrontEnd::Compute(const float* samples, int64_t count, LogMel& out) const {
  if (count <= 0) {
    TORV_LOG_ERROR(kTag, "an audio clip of {} samples has no features", count);
    return -1;
  }
  if (samples == nullptr) {
    TORV_LOG_ERROR(kTag, "an audio clip of {} samples has no sample buffer", count);
    return -1;
  }
  const int64_t used = std::min(count, kAudioMaxSamples);
  const int64_t non_finite = FirstNonFinite(samples, used);
  if (non_finite >= 0) {
    TORV_LOG_ERROR(kTag, "audio sample {} of {} is not a finite number", non_finite, count);
    return -1;
  }
  // The window's features are written whole, so the buffer of an earlier clip is reused as it
  // is: a fresh one of 1.5 MB cost its page faults and zeroing on every clip.
  std::vector<float> values = std::move(out.values);
  try {
    values.resize(static_cast<size_t>(kMelBins) * kAudioMaxFrames);
  } catch (const std::bad_alloc&) {
    out.values = std::move(values);
    TORV_LOG_ERROR(kTag, "no memory for the features of an audio clip of {} samples", count);
    return -1;
  }
  const size_t power_values = static_cast<size_t>(fft_->bins()) * kFrameBlock;
  std::atomic<bool> failed{false};
  // Each thread merges its largest value once; the lock orders those merges.
  std::mutex largest_lock;
  float largest = -std::numeric_limits<float>::infinity();
  utils::ParallelRows(kAudioMaxFrames, kMinFramesPerThread, [&](int64_t first, int64_t last) {
    RealFft::Scratch scratch = fft_->NewScratch();
    std::unique_ptr<double[]> power(new (std::nothrow) double[power_values]);
    if (!scratch.valid() || !power) {
      failed = true;
      return;
    }
    float thread_largest = -std::numeric_limits<float>::infinity();
    for (int64_t t = first; t < last; t += kFrameBlock) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(kFrameBlock, last - t));
      ProjectBlock(samples, used, t, n, scratch, power.get(), values.data(), thread_largest);
    }
    std::lock_guard<std::mutex> guard(largest_lock);
    largest = std::max(largest, thread_largest);
  });
  if (failed) {
    out = LogMel{};
    TORV_LOG_ERROR(kTag, "no memory to transform an audio clip of {} samples", count);
    return -1;
  }
  const float floor = largest - kDynamicRange;
  utils::ParallelRows(kMelBins, 1, [&](int64_t first, int64_t last) {
    float* value = values.data() + first * kAudioMaxFrames;
    float* end = values.data() + last * kAudioMaxFrames;
    for (; value != end; ++value) *value = (std::max(*value, floor) + kLogOffset) * kLogScale;
  });
  out.values = std::move(values);
  out.valid_frames = AudioValidFrames(count);
  return 0;
}

}  // namespace torv::lm_model::omni
