// An omni_vision model as its executor runs it: the patch grid, the encoder's layers with the
// rotary tables of the patches' rows and columns, the patch merger, and views of the weights in
// the pack's mapping. ParseOmniVisionConfig checks everything a run relies on once, when the pack
// loads, so that a run never meets a shape it cannot handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/kinds/common/projector.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/pack_parser.h"

namespace zr::host::omni_vision {

struct OmniVisionConfig {
  std::string model;
  int64_t grid = 0;         // G patches along each edge
  int64_t patch = 0;        // P
  int64_t patches = 0;      // G^2 input rows
  int64_t patch_width = 0;  // 3 x 2 x P x P values of a patch
  int64_t hidden = 0;       // W
  int64_t layers = 0;
  int64_t rows = 0;    // output rows: patches / 4
  int64_t output = 0;  // E

  kinds::Matrix patch_embd;  // W x 6 P^2
  kinds::BlockShape block;   // of every layer, over all patches
  std::vector<kinds::BlockWeights> layer;
  kinds::Projector merger;  // LayerNorm of W, 4 W x 4 W, E x 4 W
  // Qwen2-VL's 2-D rotary positions: a head's first half rotates against its second half, and
  // of each half the first quarter of the head turns with the patch's grid row, the second with
  // its column, at these head size / 4 frequencies, theta^(-4j / head size).
  std::vector<double> frequencies;

  zrDNNTensorProperties pixel_patches;  // input 0
  zrDNNTensorProperties embeddings;     // output 0
};

// The patch grid row and column of input row r, in the order the engine lays patches out: each
// 2 x 2 merge window's four patches are consecutive (row-major within the window), and the
// windows follow each other row-major over the grid.
struct PatchPlace {
  int64_t row, column;
};
PatchPlace PlaceOfPatch(int64_t r, int64_t grid);

// The config of a model of kind "omni_vision", or null with *error naming the first thing that
// does not fit.
std::unique_ptr<OmniVisionConfig> ParseOmniVisionConfig(const ModelDesc& model, std::string* error);

}  // namespace zr::host::omni_vision
