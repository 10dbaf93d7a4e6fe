// An internvit model as its executor runs it: the tile and patch geometry, the encoder's layers,
// the projector, and views of the weights in the pack's mapping. ParseInternVitConfig checks
// everything a run relies on once, when the pack loads, so that a run never meets a shape it
// cannot handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/kinds/common/projector.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/pack_parser.h"

namespace zr::host::internvit {

struct InternVitConfig {
  std::string model;
  int64_t image = 0;    // S
  int64_t patch = 0;    // P
  int64_t grid = 0;     // S / P patches along each edge
  int64_t patches = 0;  // grid^2
  int64_t tokens = 0;   // the class token and the patches
  int64_t hidden = 0;   // W
  int64_t layers = 0;
  int64_t rows = 0;    // output rows: patches / 4
  int64_t output = 0;  // E

  kinds::Matrix patch_embd;              // W x 3 P P
  const float* class_embd = nullptr;     // [W]
  const float* position_embd = nullptr;  // [tokens][W]
  kinds::BlockShape block;               // of every layer, over all tokens
  std::vector<kinds::BlockWeights> layer;
  kinds::Projector projector;  // LayerNorm of 4 W, E x 4 W, E x E

  zrDNNTensorProperties pixels;      // input 0
  zrDNNTensorProperties embeddings;  // output 0
};

// The config of a model of kind "internvit", or null with *error naming the first thing that does
// not fit.
std::unique_ptr<InternVitConfig> ParseInternVitConfig(const ModelDesc& model, std::string* error);

}  // namespace zr::host::internvit
