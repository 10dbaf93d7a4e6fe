/*
 * Plans random weights for the omni audio encoder and writes them into a pack together with one
 * model entry that describes the encoder's shape and its I/O tensors. PlanWeights fills a
 * WeightPlan first. BuildModel then takes the plan's names, so the model lists its weights in the
 * order they were planned. WeightPlan::Stream writes both, and WriteOmniAudioPack wraps that
 * stream in WritePackFile so the file appears only after a complete write. CheckOmniAudioShape is
 * separate, and the stream functions here do not call it.
 */
#include "targets/omni_audio_pack.h"

#include <vector>

#include "dnn/transformer_format.h"
#include "targets/io_tensor.h"
#include "targets/random_encoder_weights.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

namespace fmtt = zr::pack::transformer;
namespace fmta = zr::pack::omni_audio;
using zr::pack::ModelEntry;

// The model's params repeat the options so the engine can rebuild the encoder, and its I/O shapes
// are derived from the same helpers the checks use.
ModelEntry BuildModel(const OmniAudioPackOptions& o, const std::vector<std::string>& weights) {
  ModelEntry m;
  m.name = o.name;
  m.kind = fmta::kKind;
  m.params = {{fmta::kMelBins, o.mel_bins},  {fmta::kFrames, o.frames},
              {fmtt::kHiddenSize, o.hidden}, {fmtt::kNumLayers, o.layers},
              {fmtt::kNumHeads, o.heads},    {fmtt::kFfnSize, o.ffn},
              {fmtt::kOutputSize, o.output}, {fmtt::kNormEps, o.norm_eps}};
  // The element types the engine copies its buffers in and reads the rows out with.
  const int64_t convolved = OmniAudioConvolvedFrames(o);
  m.inputs = {IoTensor(fmta::kMel, zr::pack::kFloat32, {1, o.mel_bins, o.frames}),
              IoTensor(fmta::kFrameMask, zr::pack::kInt32, {1, 1, o.frames}),
              IoTensor(fmta::kAttentionMask, zr::pack::kFloat32, {1, convolved, convolved})};
  // The output has one row per kPool convolved frames, each as wide as the decoder's hidden size.
  m.outputs = {IoTensor(fmta::kEmbeddings, zr::pack::kFloat32, {OmniAudioRows(o), o.output})};
  m.weights = weights;
  return m;
}

// The convolutions', the encoder's and the projection's weights, in pack order.
void PlanWeights(const OmniAudioPackOptions& o, uint64_t seed, WeightPlan* plan) {
  // Each call appends to the plan, so the call order here is the order of the weights in the pack
  // and in the model's weight list.
  RandomEncoderWeights random(seed, o.weight_type, plan);
  const int64_t w = o.hidden;
  // The first convolution is stored as a matrix of hidden rows by kKernel * mel_bins columns, so
  // its init spread depends on both the kernel and the bin count.
  random.Matrix(fmta::kConv1, w, fmta::kKernel * o.mel_bins);
  random.Matrix(fmta::kConv2, w, fmta::kKernel * w);
  for (int64_t i = 0; i < o.layers; ++i) random.Layer(i, w, o.ffn);
  random.Norm(fmta::kPostNorm, w);
  // With hidden 64, the projection's values are uniform within ±sqrt(3 / 64) ≈ ±0.217.
  random.Matrix(fmta::kProjection, o.output, w);
}

}  // namespace

// This delegates to the format's own formula so that the pack's mask shape and the engine agree on
// the count.
int64_t OmniAudioConvolvedFrames(const OmniAudioPackOptions& o) {
  return fmta::ConvolvedFrames(o.frames);
}

int64_t OmniAudioRows(const OmniAudioPackOptions& o) {
  // Integer division drops a last partial pool group of convolved frames.
  return OmniAudioConvolvedFrames(o) / fmta::kPool;
}

std::string CheckOmniAudioShape(const OmniAudioPackOptions& o) {
  const int64_t limit = zr::pack::transformer::kMaxDimension;
  // Fewer than kPool convolved frames would leave zero rows.
  if (OmniAudioRows(o) < 1) {
    return "a chunk of " + std::to_string(o.frames) +
           " frames is too short: the pool averages pairs of the frames after the stride-2 "
           "convolution, so it needs at least 3";
  }
  // Dividing the limit instead of multiplying bins by frames keeps the comparison from overflowing
  // int64.
  if (o.mel_bins > limit / o.frames) {
    return "a chunk of " + std::to_string(o.mel_bins) + " x " + std::to_string(o.frames) +
           " features exceeds " + std::to_string(limit) + " values";
  }
  if (o.hidden % 2 != 0 || o.hidden < 4) {
    return "the audio width " + std::to_string(o.hidden) +
           " must be even and at least 4: the sinusoidal positions are halves of sines and "
           "cosines";
  }
  // Each head takes hidden / heads columns, for example 64 / 4 = 16.
  if (o.hidden % o.heads != 0) {
    return "the audio width " + std::to_string(o.hidden) + " is not a multiple of its " +
           std::to_string(o.heads) + " heads";
  }
  return "";
}

bool StreamOmniAudioPack(const OmniAudioPackOptions& options, uint64_t seed,
                         const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  WeightPlan plan;
  PlanWeights(options, seed, &plan);
  // plan.Names() is complete only after PlanWeights, so the model must be built after planning.
  return plan.Stream({BuildModel(options, plan.Names())}, sink, show_progress, error);
}

bool WriteOmniAudioPack(const OmniAudioPackOptions& options, uint64_t seed, const std::string& path,
                        bool show_progress, std::string* error) {
  // The lambda captures by reference, which is valid because WritePackFile calls it before this
  // function returns.
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        return StreamOmniAudioPack(options, seed, sink, show_progress, failure);
      },
      error);
}

}  // namespace torv::pack
