// The manifest vocabulary of the "decoder" model kind (docs/decoder-kind.md): its
// hyperparameter keys, I/O layouts, tensor names and weight names. The kind in libdnn reads these
// and the pack builder writes them; this header is their one definition in code.
#pragma once

#include <cstdint>
#include <string>

namespace zr::pack::decoder {

inline constexpr char kKind[] = "decoder";

// Hyperparameter keys of a decoder model's "params".
inline constexpr char kLayout[] = "layout";                   // one of the layouts below
inline constexpr char kHiddenSize[] = "hidden_size";          // E
inline constexpr char kNumLayers[] = "num_layers";            // L
inline constexpr char kNumHeads[] = "num_heads";              // query heads
inline constexpr char kNumKvHeads[] = "num_kv_heads";         // H
inline constexpr char kHeadDim[] = "head_dim";                // D
inline constexpr char kFfnSize[] = "ffn_size";                // F
inline constexpr char kVocabSize[] = "vocab_size";            // V
inline constexpr char kRopeTheta[] = "rope_theta";            // rotary base (qwen, sliding)
inline constexpr char kNormEps[] = "norm_eps";                // RMSNorm epsilon
inline constexpr char kCacheTensors[] = "cache_tensors";      // per layer: 2, or 3 with lm_flag
inline constexpr char kInput[] = "input";                     // qwen: "ids" or "embeddings"
inline constexpr char kTiedEmbeddings[] = "tied_embeddings";  // output head = token_embd
inline constexpr char kQkvBias[] = "qkv_bias";                // attn_q/k/v carry a bias
inline constexpr char kOutputBias[] = "attn_output_bias";     // attn_output carries a bias

inline constexpr char kLayoutQwen[] = "qwen";
inline constexpr char kLayoutSliding[] = "sliding";
inline constexpr char kLayoutOmniText[] = "omni_text";
inline constexpr char kInputIds[] = "ids";
inline constexpr char kInputEmbeddings[] = "embeddings";

// Matrices are stored as column panels of this many output features: a matrix W[n][k] is the
// array [ceil(n / kPanel)][k][kPanel], with element (n, k) at [n / kPanel][k][n % kPanel] and the
// columns past n of the last panel zero. Both one row and a block of rows then read it in order.
inline constexpr int64_t kPanel = 32;

// Weight names. Per layer: "blk.<layer>.<role>"; an int8 matrix "<name>.scale" (float32, one
// per output feature); a bias "<name>.bias" (float32).
inline constexpr char kTokenEmbd[] = "token_embd";  // [V][E] rows, or panels when tied
inline constexpr char kOutputNorm[] = "output_norm";
inline constexpr char kOutput[] = "output";  // the output head, panels of V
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

inline std::string LayerWeight(int64_t layer, const char* role) {
  return "blk." + std::to_string(layer) + "." + role;
}

}  // namespace zr::pack::decoder
