// The hyperparameters every encoder kind reads alike (transformer_format.h's encoder keys): the
// width, depth, heads and feed-forward size of its layers, the width of the language model it
// gives rows to, and its LayerNorms' epsilon; and the shape of its layers over its rows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

#include "dnn/kinds/common/transformer_block.h"

namespace zr::host::kinds {

struct EncoderDims {
  int64_t hidden = 0;  // W
  int64_t layers = 0;
  int64_t heads = 0;
  int64_t ffn = 0;     // F
  int64_t output = 0;  // E
  float norm_eps = 0;

  // Its layers over `rows` rows: LayerNorm, attention of every row against every row with one
  // key-value head per query head, GELU feed-forward.
  BlockShape Block(int64_t rows) const;
};

// Throws a Refusal naming a missing or bad key, or heads that do not divide the width.
EncoderDims ReadEncoderDims(const nlohmann::json& params, double default_norm_eps);

}  // namespace zr::host::kinds
