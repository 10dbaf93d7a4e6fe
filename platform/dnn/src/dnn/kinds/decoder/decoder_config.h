// A decoder model as its executor runs it: hyperparameters, the roles of its I/O tensors in its
// layout, and views of its weights in the pack's mapping. ParseDecoderConfig checks everything a
// run relies on once, when the pack loads, so that a run never meets a shape it cannot handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/pack_parser.h"
#include "kernels/kernels.h"

namespace zr::host::decoder {

enum class Layout { kQwen, kSliding, kOmniText };

// The token embedding table: rows [V][E], or the panels of the tied output head.
struct Embedding {
  const void* data = nullptr;
  int32_t type = 0;
  const float* scale = nullptr;  // int8: per token
  bool in_panels = false;
  int64_t hidden = 0;
};

struct DecoderConfig {
  std::string model;
  Layout layout = Layout::kQwen;
  int64_t hidden = 0, layers = 0, heads = 0, kv_heads = 0, head_dim = 0, ffn = 0, vocab = 0;
  int64_t rows = 0;    // Q: rows of one run
  int64_t window = 0;  // C: keys one run attends over
  float norm_eps = 0;
  double rope_theta = 0;
  bool ids_input = true;

  kinds::BlockShape block;  // of every layer
  std::vector<kinds::BlockWeights> layer;
  kinds::Norm output_norm;
  kinds::Matrix output;
  Embedding embedding;  // only when ids_input

  // Input and output numbers of each role; -1 where the layout has none.
  int32_t tokens_input = 0;  // ids or embeddings
  int32_t positions_input = -1;
  int32_t mask_input = -1;
  int32_t cos_input = -1;
  int32_t sin_input = -1;
  std::vector<int32_t> k_cache_input, v_cache_input, k_output, v_output;  // per layer
  int64_t logits_stride = 0;  // elements from one logits row to the next

  std::vector<zrDNNTensorProperties> inputs;
  std::vector<zrDNNTensorProperties> outputs;
};

// The config of a model of kind "decoder", or null with *error naming the first thing that does
// not fit.
std::unique_ptr<DecoderConfig> ParseDecoderConfig(const ModelDesc& model, std::string* error);

}  // namespace zr::host::decoder
