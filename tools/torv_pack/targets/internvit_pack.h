// Builds a pack of one model of the "internvit" kind (docs/internvit-kind.md) from random
// weights: InternVL's vision encoder with its projector, which turns one tile of pixels into
// rows of the language model's input embeddings.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/internvit_format.h"
#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"

namespace torv::pack {

struct InternVitPackOptions {
  int64_t image_size = 448;  // S: 32 x 32 patches of 14, 256 output rows
  int64_t patch = 14;
  int64_t hidden = 256;  // the encoder's width
  int64_t layers = 2;
  int64_t heads = 4;
  int64_t ffn = 1024;
  int64_t output = 0;  // E: the language model's hidden size
  double norm_eps = zr::pack::internvit::kDefaultNormEps;
  int32_t weight_type = zr::pack::kFloat16;  // or kFloat32, kInt8
  int32_t pixels_type = zr::pack::kFloat32;
  int32_t output_type = zr::pack::kFloat32;  // the language model's input element type
  float output_scale = 1;                    // of an integer output type
  std::string name = zr::pack::internvit::kModelName;
};

// Rows of the output: one per 2 x 2 group of patches.
int64_t InternVitRows(const InternVitPackOptions& options);

// Refuses dimensions the kind cannot run: a message naming the first problem, or "".
std::string CheckInternVitShape(const InternVitPackOptions& options);

// Streams the pack into sink, making the weights as it goes; false with *error naming what
// failed.
bool StreamInternVitPack(const InternVitPackOptions& options, uint64_t seed,
                         const zr::pack::ByteSink& sink, bool show_progress, std::string* error);

// Writes the pack to path whole or not at all (through PATH.tmp).
bool WriteInternVitPack(const InternVitPackOptions& options, uint64_t seed, const std::string& path,
                        bool show_progress, std::string* error);

}  // namespace torv::pack
