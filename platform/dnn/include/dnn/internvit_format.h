// The manifest vocabulary of the "internvit" model kind (docs/internvit-kind.md), the vision
// encoder of the InternVL model: its hyperparameter keys, tensor names and weight names. The kind
// in libdnn reads these and the pack builder writes them; this header is their one definition in
// code.
#pragma once

#include <cstdint>

#include "dnn/transformer_format.h"

namespace zr::pack::internvit {

inline constexpr char kKind[] = "internvit";
// The name the pack builder gives the model; the engine runs the first model of the pack,
// whatever its name.
inline constexpr char kModelName[] = "internvit";

// Hyperparameter keys of an internvit model's "params".
inline constexpr char kImageSize[] = "image_size";  // S: the tile's edge in pixels
inline constexpr char kPatchSize[] = "patch_size";  // P: a patch's edge in pixels
// hidden_size (W), num_layers, num_heads, ffn_size, output_size (E), norm_eps: the encoders'.
using transformer::kFfnSize;
using transformer::kHiddenSize;
using transformer::kNormEps;
using transformer::kNumHeads;
using transformer::kNumLayers;
using transformer::kOutputSize;
inline constexpr char kProjectorNormEps[] = "projector_norm_eps";  // the projector's

// InternViT's and InternVL's epsilons (its layers' config, and PyTorch's LayerNorm default).
inline constexpr double kDefaultNormEps = 1e-6;
inline constexpr double kDefaultProjectorNormEps = 1e-5;

// The 0.5 pixel shuffle: each 2 x 2 group of neighbouring patches becomes one output row.
inline constexpr int64_t kShuffle = 2;

// I/O tensor names.
inline constexpr char kPixels[] = "pixel_values";    // [1, 3, S, S]
inline constexpr char kEmbeddings[] = "vit_embeds";  // [(S / P / 2)^2, E]

// Weight names beyond the layers' (transformer_format.h; here every norm is a LayerNorm with a
// bias and every matrix has a bias).
inline constexpr char kPatchEmbd[] = "patch_embd";        // panels of W x 3 P P, with a bias
inline constexpr char kClassEmbd[] = "class_embd";        // [W]
inline constexpr char kPositionEmbd[] = "position_embd";  // [(S / P)^2 + 1][W]
inline constexpr char kProjectorNorm[] = "proj_norm";     // [4 W], with a bias
inline constexpr char kProjectorIn[] = "proj_in";         // panels of E x 4 W, with a bias
inline constexpr char kProjectorOut[] = "proj_out";       // panels of E x E, with a bias

}  // namespace zr::pack::internvit
