/*
 * Runs one omni_audio chunk through the encoder. MakeOmniAudioExecutor parses the config and hands
 * it to an OmniAudioExecutor, which keeps it read-only, and each Forward builds its own Workspace,
 * so concurrent runs share nothing writable. Forward decodes the three inputs into float32 and
 * refuses a mask with an unusable row. It then runs Convolutions (with MaskFrames between the
 * two), the layers over x, Pool, the post norm and the projection, and writes the output last.
 * Windows lays out a convolution's inputs so that it becomes one matrix product.
 */
#include "dnn/kinds/omni_audio/omni_audio_executor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/guarded_executor.h"
#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/row_work.h"
#include "dnn/kinds/common/tensor_codec.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/kinds/omni_audio/omni_audio_config.h"
#include "dnn/omni_format.h"
#include "host/log.h"

namespace zr::host {
namespace {

using kinds::RowGrain;
using kinds::Size;

namespace fmta = zr::pack::omni_audio;
using omni_audio::OmniAudioConfig;

// One run's activations, all float32 and row-major.
struct Workspace {
  // Every buffer is sized from the config for this one run, and the positions are recomputed each
  // time from convolved and hidden.
  explicit Workspace(const OmniAudioConfig& s)
      : mel(Size(s.mel_bins, s.frames)),
        frame_kept(static_cast<size_t>(s.frames)),
        columns1(Size(s.frames, fmta::kKernel * s.mel_bins)),
        convolved1(Size(s.frames, s.hidden)),
        columns2(Size(s.convolved, fmta::kKernel * s.hidden)),
        mask(Size(s.convolved, s.convolved)),
        positions(omni_audio::SinusoidalPositions(s.convolved, s.hidden)),
        x(Size(s.convolved, s.hidden)),
        keys(x.size()),
        values(x.size()),
        block(s.block),
        pooled(Size(s.rows, s.hidden)),
        normed(pooled.size()),
        embeddings(Size(s.rows, s.output)) {}

  std::vector<float> mel;              // [M][T]
  std::vector<bool> frame_kept;        // [T]
  std::vector<float> columns1;         // [T][3 M]: conv1's window of each frame
  std::vector<float> convolved1;       // [T][W]
  std::vector<float> columns2;         // [T2][3 W]
  std::vector<float> mask;             // [T2][T2]
  std::vector<float> positions;        // [T2][W]
  std::vector<float> x, keys, values;  // [T2][W]
  kinds::BlockScratch block;
  std::vector<float> pooled, normed;  // [T2 / 2][W]
  std::vector<float> embeddings;      // [T2 / 2][E]
};

// columns[t][c * 3 + k] = in(c, t * stride + k - 1), zero outside the frames: the windows of a
// kernel-3 convolution padded by one frame, in the order of its weights [W][C][3]. in(c, t) is
// read through `at`.
template <typename At>
bool Windows(int64_t out_frames, int64_t in_frames, int64_t channels, int64_t stride, At at,
             float* columns) {
  const int64_t width = fmta::kKernel * channels;
  return kinds::ParallelRows(out_frames, RowGrain(width), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      float* row = columns + t * width;
      for (int64_t c = 0; c < channels; ++c) {
        for (int64_t k = 0; k < fmta::kKernel; ++k) {
          // The input is padded by one frame on each side: with stride 2, output frame 0 reads
          // frames −1, 0 and 1 (the first is zero), and output frame 3 reads frames 5, 6 and 7.
          const int64_t f = t * stride + k - 1;
          row[c * fmta::kKernel + k] = f >= 0 && f < in_frames ? at(c, f) : 0.0f;
        }
      }
    }
  });
}

class OmniAudioExecutor final : public kinds::GuardedExecutor {
 public:
  explicit OmniAudioExecutor(std::unique_ptr<OmniAudioConfig> config)
      : GuardedExecutor(config->model, "a chunk of " + std::to_string(config->frames) + " frames"),
        config_(std::move(config)) {}

 private:
  int32_t Forward(const std::vector<Buffer>& in, const std::vector<Buffer>& out) const override {
    const kernels::KernelTable& kt = kernels::Active();
    const OmniAudioConfig& s = *config_;
    Workspace w(s);
    kinds::ReadFloats(kt, s.mel, in[0].data, 0, s.mel_bins * s.frames, w.mel.data());
    for (int64_t t = 0; t < s.frames; ++t) {
      // Any nonzero value keeps the frame, and zero marks padding for MaskFrames.
      w.frame_kept[t] = kinds::ReadInteger(s.frame_mask.data_type, in[1].data, t) != 0;
    }
    kinds::ReadFloats(kt, s.attention_mask, in[2].data, 0, s.convolved * s.convolved,
                      w.mask.data());
    // The mask is checked before any work, and a negative row means every row is usable. This
    // failure returns ZR_ERR_EXECUTION directly rather than through Fail.
    if (const int64_t row = kinds::UnusableMaskRow(w.mask.data(), s.convolved, s.convolved);
        row >= 0) {
      ZR_LOG_ERROR(kDnnTag, "model '{}': row {} of the attention mask holds NaN or +infinity",
                   s.model, row);
      return ZR_ERR_EXECUTION;
    }
    if (!Convolutions(kt, &w)) return Fail("the convolutions");
    // The key ranges come from this run's mask, because the mask is an input rather than part of
    // the config.
    const kinds::KeyRanges ranges =
        kinds::FindKeyRanges(kt, w.mask.data(), s.convolved, s.convolved);
    // No cosine or sine tables are given, since the positions were already added to x; attention
    // uses the additive mask with its key ranges.
    const kinds::BlockContext context{nullptr, nullptr, {}, {}, w.mask.data(), &ranges};
    for (int64_t l = 0; l < s.layers; ++l) {
      // Each layer rewrites x, so Pool below reads the last layer's output.
      if (!kinds::RunBlock(kt, s.block, s.layer[l], context, w.x.data(), w.keys.data(),
                           w.values.data(), &w.block)) {
        return Fail("a layer");
      }
    }
    if (!Pool(&w) ||
        !kinds::NormRows(kt, s.post_norm, w.pooled.data(), s.rows, s.hidden, w.normed.data()) ||
        !kinds::MatMuls(kt, w.normed.data(), s.hidden, s.rows,
                        {{&s.projection, w.embeddings.data(), s.output}})) {
      return Fail("the pool and projection");
    }
    kinds::WriteFloats(kt, s.embeddings, w.embeddings.data(), s.rows * s.output, out[0].data, 0);
    return ZR_OK;
  }

  // x = GELU(conv2(GELU(conv1(mel)) x frame mask)) + positions.
  bool Convolutions(const kernels::KernelTable& kt, Workspace* w) const {
    const OmniAudioConfig& s = *config_;
    const float* mel = w->mel.data();
    const float* h = w->convolved1.data();
    // mel is [M][T] and convolved1 is [T][W], so the two accessors index in opposite orders. conv1
    // keeps all T frames with stride 1, and conv2 takes kStride steps over them to give the
    // convolved frames.
    if (!Windows(
            s.frames, s.frames, s.mel_bins, 1,
            [&](int64_t c, int64_t f) { return mel[c * s.frames + f]; }, w->columns1.data()) ||
        !kinds::GeluProduct(kt, w->columns1.data(), fmta::kKernel * s.mel_bins, s.frames, s.conv1,
                            w->convolved1.data())) {
      return false;
    }
    // This runs between the two convolutions: conv2's windows read the zeroed rows of convolved1
    // for the padding frames.
    MaskFrames(w);
    return Windows(
               s.convolved, s.frames, s.hidden, fmta::kStride,
               [&](int64_t c, int64_t f) { return h[f * s.hidden + c]; }, w->columns2.data()) &&
           kinds::GeluProduct(kt, w->columns2.data(), fmta::kKernel * s.hidden, s.convolved,
                              s.conv2, w->x.data()) &&
           kinds::ParallelRows(s.convolved, RowGrain(s.hidden), [&](int64_t t0, int64_t t1) {
             for (int64_t t = t0; t < t1; ++t) {
               float* row = w->x.data() + t * s.hidden;
               // scale_add with a factor of 1 adds this frame's row of positions to x in place.
               kt.scale_add(row, 1.0f, w->positions.data() + t * s.hidden, s.hidden, row);
             }
           });
  }

  // A padding frame's first convolution is zero, as if its features were never there.
  void MaskFrames(Workspace* w) const {
    const OmniAudioConfig& s = *config_;
    for (int64_t t = 0; t < s.frames; ++t) {
      if (!w->frame_kept[t]) std::fill_n(w->convolved1.data() + t * s.hidden, s.hidden, 0.0f);
    }
  }

  // pooled[r] = (x[2r] + x[2r + 1]) / 2; an odd last frame is left out.
  bool Pool(Workspace* w) const {
    const OmniAudioConfig& s = *config_;
    // rows is convolved / 2, so with 5 convolved frames, rows 0 and 1 average frames 0–1 and 2–3,
    // and frame 4 is dropped.
    return kinds::ParallelRows(s.rows, RowGrain(s.hidden), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const float* a = w->x.data() + 2 * r * s.hidden;
        float* y = w->pooled.data() + r * s.hidden;
        for (int64_t c = 0; c < s.hidden; ++c) {
          y[c] = 0.5f * (a[c] + a[s.hidden + c]);
        }
      }
    });
  }

  // The config is read-only after construction, and every Forward reads the same one from any
  // number of threads.
  std::unique_ptr<const OmniAudioConfig> config_;
};

}  // namespace

// Returns null, with *error already set by ParseOmniAudioConfig, when the model does not fit.
std::unique_ptr<Executor> MakeOmniAudioExecutor(const ModelDesc& model, std::string* error) {
  std::unique_ptr<OmniAudioConfig> config = omni_audio::ParseOmniAudioConfig(model, error);
  if (config == nullptr) return nullptr;
  return std::make_unique<OmniAudioExecutor>(std::move(config));
}

}  // namespace zr::host
