/*
 * Turns a pack's omni_audio model description into an OmniAudioConfig, and refuses any model a run
 * could not handle. ParseOmniAudioConfig runs three stages in order over one config: ParseParams
 * fixes the chunk's sizes, ParseTensors checks the tensors against those sizes, and ParseWeights
 * takes weight views at the widths those sizes settle. Each stage reads fields the earlier stages
 * filled in, so the order is fixed.
 */
#include "dnn/kinds/omni_audio/omni_audio_config.h"

#include <cmath>

#include "dnn/kinds/common/encoder_dims.h"
#include "dnn/kinds/common/manifest.h"
#include "dnn/omni_format.h"

namespace zr::host::omni_audio {
namespace {

namespace fmta = zr::pack::omni_audio;
using kinds::PositiveParam;
using kinds::Refuse;
using nlohmann::json;

void ParseParams(const json& params, OmniAudioConfig* s) {
  s->mel_bins = PositiveParam(params, fmta::kMelBins);
  s->frames = PositiveParam(params, fmta::kFrames);
  const kinds::EncoderDims dims = kinds::ReadEncoderDims(params, fmta::kDefaultNormEps);
  s->hidden = dims.hidden;
  s->layers = dims.layers;
  s->output = dims.output;
  // T2 follows the formula on the convolved field: 3000 frames give 1500 convolved frames and 750
  // output rows, while 2 frames give 1, fewer than kPool, and are refused below.
  s->convolved = fmta::ConvolvedFrames(s->frames);
  if (s->convolved < fmta::kPool) {
    Refuse(
        "params.frames ({}) must be at least 3: the pool averages pairs of the {} frames after "
        "the stride-2 convolution",
        s->frames, s->convolved);
  }
  // Dividing instead of multiplying keeps the check free of overflow, because mel_bins × frames
  // exceeds kMaxDim exactly when mel_bins exceeds kMaxDim / frames, rounded down.
  if (s->mel_bins > kinds::kMaxDim / s->frames) {
    Refuse("a chunk of {} x {} features exceeds {} values", s->mel_bins, s->frames, kinds::kMaxDim);
  }
  // SinusoidalPositions divides by half the width minus one, so a width of 2 would divide by zero.
  if (s->hidden % 2 != 0 || s->hidden < 4) {
    Refuse(
        "params.hidden_size ({}) must be even and at least 4: the sinusoidal positions are "
        "halves of sines and cosines",
        s->hidden);
  }
  s->rows = s->convolved / fmta::kPool;
  s->block = dims.Block(s->convolved);
}

void ParseTensors(const ModelDesc& model, OmniAudioConfig* s) {
  if (model.inputs.size() != 3 || model.outputs.size() != 1) {
    Refuse(
        "the omni_audio kind takes three inputs (features, frame mask, attention mask) and gives "
        "one output (the embeddings); the model has {} inputs and {} outputs",
        model.inputs.size(), model.outputs.size());
  }
  s->mel = model.inputs[0];
  s->frame_mask = model.inputs[1];
  s->attention_mask = model.inputs[2];
  s->embeddings = model.outputs[0];
  kinds::CheckTensor("input", 0, s->mel, {1, s->mel_bins, s->frames}, false);
  // Only the frame mask passes true here, and Forward reads it one element at a time through
  // ReadInteger rather than as floats.
  kinds::CheckTensor("input", 1, s->frame_mask, {1, 1, s->frames}, true);
  kinds::CheckTensor("input", 2, s->attention_mask, {1, s->convolved, s->convolved}, false);
  kinds::CheckTensor("output", 0, s->embeddings, {s->rows, s->output}, false);
}

void ParseWeights(const ModelDesc& model, OmniAudioConfig* s) {
  const kinds::WeightTable weights(model);
  const int64_t w = s->hidden;
  s->conv1 = weights.Panels(fmta::kConv1, w, fmta::kKernel * s->mel_bins, true);
  s->conv2 = weights.Panels(fmta::kConv2, w, fmta::kKernel * w, true);
  const kinds::BlockBiases biases{true, true, true};
  for (int64_t i = 0; i < s->layers; ++i) {
    s->layer.push_back(kinds::ReadBlockWeights(weights, i, s->block, biases));
  }
  s->post_norm =
      kinds::ReadNorm(weights, fmta::kPostNorm, w, kinds::NormKind::kLayer, s->block.norm_eps);
  s->projection = weights.Panels(fmta::kProjection, s->output, w, true);
}

}  // namespace

std::vector<float> SinusoidalPositions(int64_t frames, int64_t width) {
  const int64_t half = width / 2;
  // Frequency j is exp(−step × j), which falls from 1 at j = 0 to 1 / kMaxTimescale at j = half −
  // 1. With width 4, row t is sin t, sin(t / kMaxTimescale), cos t, cos(t / kMaxTimescale).
  const double step = std::log(fmta::kMaxTimescale) / static_cast<double>(half - 1);
  std::vector<float> table(static_cast<size_t>(frames * width));
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t j = 0; j < half; ++j) {
      const double angle = static_cast<double>(t) * std::exp(-step * static_cast<double>(j));
      table[static_cast<size_t>(t * width + j)] = static_cast<float>(std::sin(angle));
      table[static_cast<size_t>(t * width + half + j)] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

std::unique_ptr<OmniAudioConfig> ParseOmniAudioConfig(const ModelDesc& model, std::string* error) {
  auto config = std::make_unique<OmniAudioConfig>();
  config->model = model.name;
  return kinds::ParseOrRefuse(
      std::move(config),
      [&model](OmniAudioConfig* c) {
        ParseParams(model.params, c);
        ParseTensors(model, c);
        ParseWeights(model, c);
      },
      error);
}

}  // namespace zr::host::omni_audio
