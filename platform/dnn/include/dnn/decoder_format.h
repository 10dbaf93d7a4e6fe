// The manifest vocabulary of the "decoder" model kind (docs/decoder-kind.md): its
// hyperparameter keys, I/O layouts, tensor names and weight names. The kind in libdnn reads these
// and the pack builder writes them; this header is their one definition in code.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/transformer_format.h"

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

// The layers' matrices, norms and names are those of every transformer kind.
using transformer::kPanel;

// Weight names beyond the layers' (transformer_format.h).
inline constexpr char kTokenEmbd[] = "token_embd";  // [V][E] rows, or panels when tied
inline constexpr char kOutputNorm[] = "output_norm";
inline constexpr char kOutput[] = "output";  // the output head, panels of V
using transformer::kAttnK;
using transformer::kAttnNorm;
using transformer::kAttnOutput;
using transformer::kAttnQ;
using transformer::kAttnV;
using transformer::kBiasSuffix;
using transformer::kFfnDown;
using transformer::kFfnGate;
using transformer::kFfnNorm;
using transformer::kFfnUp;
using transformer::kScaleSuffix;
using transformer::LayerWeight;

}  // namespace zr::pack::decoder
