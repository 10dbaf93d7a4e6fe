// How packs store what the transformer kinds share (docs/decoder-kind.md, docs/internvit-kind.md):
// matrices in column panels, their int8 scales and biases, and the weight names of a layer. The
// kinds in libdnn read these and the pack builder writes them; this header is their one
// definition in code.
#pragma once

#include <cstdint>
#include <string>

namespace zr::pack::transformer {

// Dimensions of a model (widths, layers, heads, patches) go up to this; readers refuse larger
// ones. Real models are far below, and products of two stay far from overflowing 64 bits.
inline constexpr int64_t kMaxDimension = int64_t{1} << 24;

// Matrices are stored as column panels of this many output features: a matrix W[n][k] is the
// array [ceil(n / kPanel)][k][kPanel], with element (n, k) at [n / kPanel][k][n % kPanel] and the
// columns past n of the last panel zero. Both one row and a block of rows then read it in order.
inline constexpr int64_t kPanel = 32;

// Weight names of layer l: "blk.<l>.<role>"; an int8 matrix "<name>.scale" (float32, one per
// output feature); a bias "<name>.bias" (float32), also of a LayerNorm.
inline constexpr char kAttnNorm[] = "attn_norm";
inline constexpr char kAttnQ[] = "attn_q";
inline constexpr char kAttnK[] = "attn_k";
inline constexpr char kAttnV[] = "attn_v";
inline constexpr char kAttnOutput[] = "attn_output";
inline constexpr char kFfnNorm[] = "ffn_norm";
inline constexpr char kFfnGate[] = "ffn_gate";
inline constexpr char kFfnUp[] = "ffn_up";
inline constexpr char kFfnDown[] = "ffn_down";
inline constexpr char kScaleSuffix[] = ".scale";
inline constexpr char kBiasSuffix[] = ".bias";

// Hyperparameter keys every encoder kind shares (internvit, omni_vision, omni_audio).
inline constexpr char kHiddenSize[] = "hidden_size";  // W: the encoder's width
inline constexpr char kNumLayers[] = "num_layers";    // L
inline constexpr char kNumHeads[] = "num_heads";      // attention heads, dividing W
inline constexpr char kFfnSize[] = "ffn_size";        // F
inline constexpr char kOutputSize[] = "output_size";  // E: the language model's width
inline constexpr char kNormEps[] = "norm_eps";        // the layers' LayerNorm epsilon

inline std::string LayerWeight(int64_t layer, const char* role) {
  return "blk." + std::to_string(layer) + "." + role;
}

}  // namespace zr::pack::transformer
