// An omni_audio model as its executor runs it: the chunk's geometry, the two convolutions, the
// encoder's layers, the pool's norm and projection, and views of the weights in the pack's
// mapping. ParseOmniAudioConfig checks everything a run relies on once, when the pack loads, so
// that a run never meets a shape it cannot handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/pack_parser.h"

namespace zr::host::omni_audio {

struct OmniAudioConfig {
  std::string model;
  int64_t mel_bins = 0;   // M
  int64_t frames = 0;     // T
  int64_t convolved = 0;  // T2 = (T - 1) / 2 + 1 frames after the second convolution
  int64_t hidden = 0;     // W
  int64_t layers = 0;
  int64_t rows = 0;    // output rows: T2 / 2
  int64_t output = 0;  // E

  kinds::Matrix conv1;      // W x 3 M
  kinds::Matrix conv2;      // W x 3 W
  kinds::BlockShape block;  // of every layer, over the T2 frames
  std::vector<kinds::BlockWeights> layer;
  kinds::Norm post_norm;     // of W
  kinds::Matrix projection;  // E x W

  zrDNNTensorProperties mel;             // input 0
  zrDNNTensorProperties frame_mask;      // input 1
  zrDNNTensorProperties attention_mask;  // input 2
  zrDNNTensorProperties embeddings;      // output 0
};

// Whisper's sinusoidal positions of `frames` frames of width W (even, at least 4): row t is
// sin(t f_j) for j < W / 2, then cos(t f_j), f_j = 10000^(-j / (W / 2 - 1)).
std::vector<float> SinusoidalPositions(int64_t frames, int64_t width);

// The config of a model of kind "omni_audio", or null with *error naming the first thing that
// does not fit.
std::unique_ptr<OmniAudioConfig> ParseOmniAudioConfig(const ModelDesc& model, std::string* error);

}  // namespace zr::host::omni_audio
