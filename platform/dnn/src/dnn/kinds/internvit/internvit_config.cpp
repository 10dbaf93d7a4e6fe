/*
 * Checks an internvit model against its kind in three steps: parameters, then I/O tensors, then
 * weights. Later steps need the geometry from the first, since tensor shapes and weight sizes use
 * image, rows, tokens and the widths. Any mismatch calls Refuse, and ParseOrRefuse turns that into
 * a null config with the message in *error.
 */
#include "dnn/kinds/internvit/internvit_config.h"

#include "dnn/internvit_format.h"
#include "dnn/kinds/common/encoder_dims.h"
#include "dnn/kinds/common/manifest.h"

namespace zr::host::internvit {
namespace {

namespace fmtv = zr::pack::internvit;
using kinds::NumberParam;
using kinds::PositiveParam;
using kinds::Refuse;
using nlohmann::json;

// With image 448 and patch 14: grid 32, patches 1024, tokens 1025, rows 1024 / 4 = 256.
void ParseParams(const json& params, InternVitConfig* s) {
  s->image = PositiveParam(params, fmtv::kImageSize);
  s->patch = PositiveParam(params, fmtv::kPatchSize);
  const kinds::EncoderDims dims = kinds::ReadEncoderDims(params, fmtv::kDefaultNormEps);
  s->hidden = dims.hidden;
  s->layers = dims.layers;
  s->output = dims.output;
  if (s->image % s->patch != 0) {
    Refuse("params.image_size ({}) must be a multiple of params.patch_size ({})", s->image,
           s->patch);
  }
  s->grid = s->image / s->patch;
  if (s->grid % fmtv::kShuffle != 0) {
    Refuse(
        "a tile of {0} x {0} patches cannot be pixel-shuffled: image_size / patch_size must be "
        "even, as 2 x 2 groups of patches become one row",
        s->grid);
  }
  // Tests grid² against kMaxDim by division, so the square itself is never computed when it would
  // be too large.
  if (s->grid > kinds::kMaxDim / s->grid) {
    Refuse("a tile of {0} x {0} patches exceeds {1} patches", s->grid, kinds::kMaxDim);
  }
  s->patches = s->grid * s->grid;
  // One extra token for the class embedding, placed before the patches.
  s->tokens = s->patches + 1;
  s->rows = s->patches / (fmtv::kShuffle * fmtv::kShuffle);
  // The block is shaped over all tokens, class token included.
  s->block = dims.Block(s->tokens);
}

// Exactly one input and one output. The pixels must be [1][3][S][S], and the output must be rows ×
// E.
void ParseTensors(const ModelDesc& model, InternVitConfig* s) {
  if (model.inputs.size() != 1 || model.outputs.size() != 1) {
    Refuse(
        "the internvit kind takes one input (the pixels of a tile) and gives one output (its "
        "embeddings); the model has {} inputs and {} outputs",
        model.inputs.size(), model.outputs.size());
  }
  s->pixels = model.inputs[0];
  s->embeddings = model.outputs[0];
  kinds::CheckTensor("input", 0, s->pixels, {1, 3, s->image, s->image}, false);
  kinds::CheckTensor("output", 0, s->embeddings, {s->rows, s->output}, false);
}

// The projector's first norm and linear layer take the shuffled width of 4 W, and its norm epsilon
// falls back to the format's default. Every encoder layer reads all three kinds of bias.
void ParseWeights(const ModelDesc& model, const json& params, InternVitConfig* s) {
  const kinds::WeightTable weights(model);
  const int64_t w = s->hidden;
  s->patch_embd = weights.Panels(fmtv::kPatchEmbd, w, 3 * s->patch * s->patch, true);
  s->class_embd = weights.Vector(fmtv::kClassEmbd, w);
  s->position_embd = weights.Rows(fmtv::kPositionEmbd, s->tokens, w);
  const kinds::BlockBiases biases{true, true, true};
  for (int64_t i = 0; i < s->layers; ++i) {
    s->layer.push_back(kinds::ReadBlockWeights(weights, i, s->block, biases));
  }
  const int64_t shuffled = w * fmtv::kShuffle * fmtv::kShuffle;
  const auto eps = static_cast<float>(
      NumberParam(params, fmtv::kProjectorNormEps, fmtv::kDefaultProjectorNormEps));
  s->projector.norm =
      kinds::ReadNorm(weights, fmtv::kProjectorNorm, shuffled, kinds::NormKind::kLayer, eps);
  s->projector.norm_width = shuffled;
  s->projector.in = weights.Panels(fmtv::kProjectorIn, s->output, shuffled, true);
  s->projector.out = weights.Panels(fmtv::kProjectorOut, s->output, s->output, true);
}

}  // namespace

// The name is set before parsing so refusals can name the model.
std::unique_ptr<InternVitConfig> ParseInternVitConfig(const ModelDesc& model, std::string* error) {
  auto config = std::make_unique<InternVitConfig>();
  config->model = model.name;
  return kinds::ParseOrRefuse(
      std::move(config),
      [&model](InternVitConfig* c) {
        ParseParams(model.params, c);
        ParseTensors(model, c);
        ParseWeights(model, model.params, c);
      },
      error);
}

}  // namespace zr::host::internvit
