// The manifest vocabulary of the omni model's two encoder kinds (docs/omni-kinds.md):
// "omni_vision", which turns one block of image patches into rows of the text decoder's
// embeddings, and "omni_audio", which does the same for one chunk of log-mel features. The kinds
// in libdnn read these and the pack builder writes them; this header is their one definition in
// code. The hyperparameter keys both share with the other encoders (hidden_size, num_layers,
// num_heads, ffn_size, output_size, norm_eps) and the layers' weight names are in
// transformer_format.h.
#pragma once

#include <cstdint>

namespace zr::pack::omni_vision {

inline constexpr char kKind[] = "omni_vision";
// The engine takes the vision model from the pack's models whose name contains "visual".
inline constexpr char kModelName[] = "visual";

inline constexpr char kGridSize[] = "grid_size";    // G: patches along each edge, even
inline constexpr char kPatchSize[] = "patch_size";  // P: a patch's edge in pixels
inline constexpr char kRopeTheta[] = "rope_theta";  // the rotary base of the patch rows and columns

// Qwen2-VL's vision encoder: LayerNorm epsilon and rotary base.
inline constexpr double kDefaultNormEps = 1e-6;
inline constexpr double kDefaultRopeTheta = 10000.0;

// A patch holds 3 channels of 2 time steps (an image repeats its frame, a video pairs two).
inline constexpr int64_t kChannels = 3;
inline constexpr int64_t kTemporalPatch = 2;
// 2 x 2 neighbouring patches, four consecutive rows, become one output row.
inline constexpr int64_t kMerge = 2;
inline constexpr int64_t kMergeGroup = kMerge * kMerge;

// I/O tensor names.
inline constexpr char kPatches[] = "pixel_patches";  // [G^2, 3 x 2 x P x P]
inline constexpr char kEmbeddings[] = "vit_embeds";  // [G^2 / 4, E]

// Weight names beyond the layers' (every norm a LayerNorm with a bias, every layer matrix with a
// bias).
inline constexpr char kPatchEmbd[] = "patch_embd";    // panels of W x 6 P^2, without a bias
inline constexpr char kMergerNorm[] = "merger_norm";  // [W], with a bias: each patch row
inline constexpr char kMergerIn[] = "merger_in";      // panels of 4 W x 4 W, with a bias
inline constexpr char kMergerOut[] = "merger_out";    // panels of E x 4 W, with a bias

}  // namespace zr::pack::omni_vision

namespace zr::pack::omni_audio {

inline constexpr char kKind[] = "omni_audio";
// The engine takes the audio model from the pack's models whose name contains "audio_tower".
inline constexpr char kModelName[] = "audio_tower";

inline constexpr char kMelBins[] = "mel_bins";  // M: rows of the features
inline constexpr char kFrames[] = "frames";     // T: frames of one chunk

// Whisper's and Qwen2-Audio's LayerNorm epsilon (PyTorch's default).
inline constexpr double kDefaultNormEps = 1e-5;
// The sinusoidal positions' longest period, Whisper's.
inline constexpr double kMaxTimescale = 10000.0;
// Both convolutions have kernels of 3 frames, padded by one frame at each end; the second one
// steps by 2, and the pool after the layers averages pairs of frames.
inline constexpr int64_t kKernel = 3;
inline constexpr int64_t kStride = 2;
inline constexpr int64_t kPool = 2;

// I/O tensor names.
inline constexpr char kMel[] = "input_features";            // [1, M, T]
inline constexpr char kFrameMask[] = "feature_mask";        // [1, 1, T], integers
inline constexpr char kAttentionMask[] = "attention_mask";  // [1, T2, T2], T2 = (T - 1) / 2 + 1
inline constexpr char kEmbeddings[] = "audio_embeds";       // [T2 / 2, E]

// Weight names beyond the layers'.
inline constexpr char kConv1[] = "conv1";         // panels of W x 3 M, with a bias
inline constexpr char kConv2[] = "conv2";         // panels of W x 3 W, with a bias
inline constexpr char kPostNorm[] = "post_norm";  // [W], with a bias
inline constexpr char kProjection[] = "proj";     // panels of E x W, with a bias

// Frames after the second convolution.
inline constexpr int64_t ConvolvedFrames(int64_t frames) { return (frames - 1) / kStride + 1; }

}  // namespace zr::pack::omni_audio
