/*
 * Turns a pack's omni_vision model description into an OmniVisionConfig. ParseOmniVisionConfig
 * runs four stages over one config, in order. ParseParams fixes the grid, patch size and layer
 * shape, ParseTensors checks the one input and one output against them, ParseWeights takes views
 * of the patch linear, the layers and the merger, and ParseRotary builds the frequency table from
 * the head size. PlaceOfPatch maps an input row to its grid cell for the executor's rotary tables.
 */
#include "dnn/kinds/omni_vision/omni_vision_config.h"

#include <cmath>

#include "dnn/kinds/common/encoder_dims.h"
#include "dnn/kinds/common/manifest.h"
#include "dnn/omni_format.h"

namespace zr::host::omni_vision {
namespace {

namespace fmtv = zr::pack::omni_vision;
using kinds::NumberParam;
using kinds::PositiveParam;
using kinds::Refuse;
using nlohmann::json;

void ParseParams(const json& params, OmniVisionConfig* s) {
  s->grid = PositiveParam(params, fmtv::kGridSize);
  s->patch = PositiveParam(params, fmtv::kPatchSize);
  const kinds::EncoderDims dims = kinds::ReadEncoderDims(params, fmtv::kDefaultNormEps);
  s->hidden = dims.hidden;
  s->layers = dims.layers;
  s->output = dims.output;
  if (s->grid % fmtv::kMerge != 0) {
    Refuse("params.grid_size ({}) must be even: each 2 x 2 group of patches becomes one output row",
           s->grid);
  }
  // Dividing keeps grid × grid from overflowing while it is compared with kMaxDim.
  if (s->grid > kinds::kMaxDim / s->grid) {
    Refuse("a grid of {0} x {0} patches exceeds {1} patches", s->grid, kinds::kMaxDim);
  }
  s->patch_width = fmtv::kChannels * fmtv::kTemporalPatch * s->patch * s->patch;
  if (s->patch > kinds::kMaxDim / s->patch || s->patch_width > kinds::kMaxDim) {
    Refuse("a patch of {0} x {0} pixels exceeds {1} values", s->patch, kinds::kMaxDim);
  }
  const int64_t head_dim = dims.hidden / dims.heads;
  // With a head size of 64, 16 entries of each half turn with the patch's row and 16 with its
  // column.
  if (head_dim % 4 != 0) {
    Refuse(
        "the head size {} (hidden_size / num_heads) must be a multiple of 4: a quarter of it "
        "turns with the patch's row, a quarter with its column",
        head_dim);
  }
  s->patches = s->grid * s->grid;
  // Each output row merges one 2 × 2 window: a grid of 32 gives 1024 patches and 256 rows.
  s->rows = s->patches / fmtv::kMergeGroup;
  s->block = dims.Block(s->patches);
}

void ParseTensors(const ModelDesc& model, OmniVisionConfig* s) {
  if (model.inputs.size() != 1 || model.outputs.size() != 1) {
    Refuse(
        "the omni_vision kind takes one input (the patches of a picture) and gives one output "
        "(its embeddings); the model has {} inputs and {} outputs",
        model.inputs.size(), model.outputs.size());
  }
  s->pixel_patches = model.inputs[0];
  s->embeddings = model.outputs[0];
  kinds::CheckTensor("input", 0, s->pixel_patches, {s->patches, s->patch_width}, false);
  kinds::CheckTensor("output", 0, s->embeddings, {s->rows, s->output}, false);
}

void ParseWeights(const ModelDesc& model, OmniVisionConfig* s) {
  const kinds::WeightTable weights(model);
  // merged is the width of four patch rows side by side, which both of the merger's linears read.
  const int64_t w = s->hidden, merged = w * fmtv::kMergeGroup;
  s->patch_embd = weights.Panels(fmtv::kPatchEmbd, w, s->patch_width, false);
  const kinds::BlockBiases biases{true, true, true};
  for (int64_t i = 0; i < s->layers; ++i) {
    s->layer.push_back(kinds::ReadBlockWeights(weights, i, s->block, biases));
  }
  s->merger.norm =
      kinds::ReadNorm(weights, fmtv::kMergerNorm, w, kinds::NormKind::kLayer, s->block.norm_eps);
  s->merger.norm_width = w;
  s->merger.in = weights.Panels(fmtv::kMergerIn, merged, merged, true);
  s->merger.out = weights.Panels(fmtv::kMergerOut, s->output, merged, true);
}

// After the weights: their presence in the pack bounds the head size.
void ParseRotary(const json& params, OmniVisionConfig* s) {
  const double theta = NumberParam(params, fmtv::kRopeTheta, fmtv::kDefaultRopeTheta);
  const int64_t d = s->block.attention.head_dim;
  for (int64_t j = 0; j < d / 4; ++j) {
    // Frequency j is theta^(−4j / d): with d = 64, j runs from 0 to 15, and j = 1 gives
    // theta^(−1/16).
    s->frequencies.push_back(std::pow(theta, -static_cast<double>(4 * j) / static_cast<double>(d)));
  }
}

}  // namespace

PatchPlace PlaceOfPatch(int64_t r, int64_t grid) {
  // With grid 4 there are 2 windows per grid row. r = 5 is window 1, place 1, which is grid row 0,
  // column 3; r = 10 is window 2, place 2, which is row 3, column 0.
  const int64_t window = r / fmtv::kMergeGroup, within = r % fmtv::kMergeGroup;
  const int64_t windows_per_row = grid / fmtv::kMerge;
  return {(window / windows_per_row) * fmtv::kMerge + within / fmtv::kMerge,
          (window % windows_per_row) * fmtv::kMerge + within % fmtv::kMerge};
}

std::unique_ptr<OmniVisionConfig> ParseOmniVisionConfig(const ModelDesc& model,
                                                        std::string* error) {
  auto config = std::make_unique<OmniVisionConfig>();
  config->model = model.name;
  return kinds::ParseOrRefuse(
      std::move(config),
      [&model](OmniVisionConfig* c) {
        ParseParams(model.params, c);
        ParseTensors(model, c);
        ParseWeights(model, c);
        ParseRotary(model.params, c);
      },
      error);
}

}  // namespace zr::host::omni_vision
