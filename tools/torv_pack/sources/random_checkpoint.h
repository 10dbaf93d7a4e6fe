// A checkpoint of random weights for a given shape and seed, the same on every machine
// (random_rows.h).
//
// Scales keep a random network well-behaved: matrices have unit gain (uniform values of variance
// 1/in), norms stay near one, and the embedding rows give the output head logits of a few units,
// so that the top logits of a row are told apart and fit a 16-bit logits tensor.
#pragma once

#include <cstdint>
#include <memory>

#include "sources/checkpoint.h"

namespace torv::pack {

std::unique_ptr<DecoderCheckpoint> MakeRandomCheckpoint(const DecoderShape& shape, uint64_t seed);

}  // namespace torv::pack
