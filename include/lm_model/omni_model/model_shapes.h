// What the omni model reads from its three packs' tensors at initialisation: the text decoder's
// chunk, window, embedding width, heads and vocabulary, and the encoders' inputs and outputs.
// Every tensor the model writes or reads is checked here against the shape and element type the
// model writes or reads, so that a pack built for another model fails initialisation with a line
// naming the tensor instead of being read or written out of bounds later.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dnn/zr_runtime.h"
#include "lm_model/common/pack_models.h"

namespace torv::lm_model::omni {

// The text models' inputs before the caches: embeddings, mask, cosines, sines.
inline constexpr int32_t kTextOwnInputs = 4;

struct TextShapes {
  int64_t chunk = 0;        // Q: positions a prefill run takes
  int64_t embed_width = 0;  // E: values of an embedding row
  int64_t cache_len = 0;    // C: positions of a cache window
  int64_t head_num = 0;
  int64_t head_dim = 0;
  int64_t vocab = 0;  // V: logits of a row
  int32_t layers = 0;
  // The first quantisation scale of each own input of the prefill and the decode model.
  std::array<float, kTextOwnInputs> prefill_scales{};
  std::array<float, kTextOwnInputs> decode_scales{};
};

// Checks the prefill and decode models of a text pack: int16 embeddings [1, Q, E], mask
// [1, 1, Q, C], cosines and sines [1, 1, Q, rotary_width] (Q = 1 for decode), then two cache
// tensors per layer (keys of every layer, then values), all [1, C, H, D], and int16 logits
// [1, Q, V]. 0 with the shapes, or -1 after one error line naming the tensor.
int32_t ReadTextShapes(const PackModels& models, int64_t rotary_width, TextShapes& out);

// The vision encoder: float32 patches of patch_values in input 0, float32 [rows, E] out.
int32_t CheckVisionShapes(const std::vector<zrDNNTensor>& inputs,
                          const std::vector<zrDNNTensor>& outputs, int64_t patch_values,
                          int64_t rows, int64_t embed_width);

// The audio encoder: float32 mel [1, mel_bins, frames], int32 frame mask [1, 1, frames], float32
// attention mask [1, steps, steps] in; float32 [rows, E] out.
struct AudioShapes {
  int64_t mel_bins = 0;
  int64_t frames = 0;
  int64_t steps = 0;
  int64_t rows = 0;
};
int32_t CheckAudioShapes(const std::vector<zrDNNTensor>& inputs,
                         const std::vector<zrDNNTensor>& outputs, const AudioShapes& shapes,
                         int64_t embed_width);

}  // namespace torv::lm_model::omni
