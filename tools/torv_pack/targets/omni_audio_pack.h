// Builds a pack of one model of the "omni_audio" kind (docs/omni-kinds.md) from random weights:
// the omni model's audio encoder, which turns one chunk of log-mel features into rows of the text
// decoder's embeddings.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/omni_format.h"
#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"

namespace torv::pack {

struct OmniAudioPackOptions {
  int64_t mel_bins = 128;  // [1, 128, 200] in, 50 rows out
  int64_t frames = 200;
  int64_t hidden = 64;  // the encoder's width
  int64_t layers = 2;
  int64_t heads = 4;
  int64_t ffn = 256;
  int64_t output = 0;  // E: the text decoder's hidden size
  double norm_eps = zr::pack::omni_audio::kDefaultNormEps;
  int32_t weight_type = zr::pack::kFloat16;  // or kFloat32, kInt8
  std::string name = zr::pack::omni_audio::kModelName;
};

// Frames after the stride-2 convolution (the attention mask's size), and rows of the output.
int64_t OmniAudioConvolvedFrames(const OmniAudioPackOptions& options);
int64_t OmniAudioRows(const OmniAudioPackOptions& options);

// Refuses dimensions the kind cannot run: a message naming the first problem, or "".
std::string CheckOmniAudioShape(const OmniAudioPackOptions& options);

// Streams the pack into sink, making the weights as it goes; false with *error naming what
// failed.
bool StreamOmniAudioPack(const OmniAudioPackOptions& options, uint64_t seed,
                         const zr::pack::ByteSink& sink, bool show_progress, std::string* error);

// Writes the pack to path whole or not at all (through PATH.tmp).
bool WriteOmniAudioPack(const OmniAudioPackOptions& options, uint64_t seed, const std::string& path,
                        bool show_progress, std::string* error);

}  // namespace torv::pack
