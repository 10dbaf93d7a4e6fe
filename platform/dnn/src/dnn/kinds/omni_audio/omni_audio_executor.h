// The "omni_audio" kind: the omni model's audio encoder, Whisper's encoder as Qwen2-Audio uses it
// (docs/omni-kinds.md). A run takes one chunk of T frames of M log-mel features, its frame mask
// and the additive attention mask of the T2 frames after the stride-2 convolution, and gives
// T2 / 2 rows of the text decoder's embeddings:
//   GELU(conv1(features)), zero for every frame the frame mask marks as padding (0);
//   GELU(conv2(that)), stride 2; plus sinusoidal positions; pre-norm transformer layers
//   (LayerNorm, attention with the additive mask, GELU feed-forward); pairs of frames averaged;
//   LayerNorm; the projection to E.
// Everything is computed in float32 from the inputs' dequantised values; the output is stored in
// its element type at the end of the run, after the inputs have been read.
//
// Threads: Run may be called for several tasks at once (one per virtual core); it keeps its
// state on its own stack and spreads its work over the shared pool.
#pragma once

#include <memory>
#include <string>

#include "dnn/kinds/executor.h"

namespace zr::host {

std::unique_ptr<Executor> MakeOmniAudioExecutor(const ModelDesc& model, std::string* error);

}  // namespace zr::host
