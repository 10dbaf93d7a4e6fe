// Builds a pack of one model of the "omni_vision" kind (docs/omni-kinds.md) from random weights:
// the omni model's vision encoder, which turns one block of image patches into rows of the text
// decoder's embeddings.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/omni_format.h"
#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"

namespace torv::pack {

struct OmniVisionPackOptions {
  int64_t grid = 32;  // 32 x 32 patches of 14: [1024, 1176] in, 256 rows out
  int64_t patch = 14;
  int64_t hidden = 64;  // the encoder's width
  int64_t layers = 2;
  int64_t heads = 4;
  int64_t ffn = 256;
  int64_t output = 0;  // E: the text decoder's hidden size
  double norm_eps = zr::pack::omni_vision::kDefaultNormEps;
  int32_t weight_type = zr::pack::kFloat16;  // or kFloat32, kInt8
  std::string name = zr::pack::omni_vision::kModelName;
};

// Rows of the input (patches) and of the output (one per 2 x 2 window).
int64_t OmniVisionPatches(const OmniVisionPackOptions& options);
int64_t OmniVisionRows(const OmniVisionPackOptions& options);

// Refuses dimensions the kind cannot run: a message naming the first problem, or "".
std::string CheckOmniVisionShape(const OmniVisionPackOptions& options);

// Streams the pack into sink, making the weights as it goes; false with *error naming what
// failed.
bool StreamOmniVisionPack(const OmniVisionPackOptions& options, uint64_t seed,
                          const zr::pack::ByteSink& sink, bool show_progress, std::string* error);

// Writes the pack to path whole or not at all (through PATH.tmp).
bool WriteOmniVisionPack(const OmniVisionPackOptions& options, uint64_t seed,
                         const std::string& path, bool show_progress, std::string* error);

}  // namespace torv::pack
