// The "omni_vision" kind: the omni model's vision encoder, Qwen2-VL's vision transformer with its
// patch merger (docs/omni-kinds.md). A run takes one block of G^2 patches of 3 x 2 x P x P
// normalised values, laid out as the engine's vision pipeline permutes a picture (each 2 x 2
// merge window's patches consecutive), and gives G^2 / 4 rows of the text decoder's embeddings:
//   the patch linear (the stride-P convolution over channels and both time steps as a product);
//   pre-norm transformer layers (LayerNorm, attention over all patches with 2-D rotary positions
//   of each patch's grid row and column, GELU feed-forward); the merger: LayerNorm of every
//   patch row, four consecutive rows side by side, Linear, GELU, Linear to E.
// Everything is computed in float32 from the input's dequantised values; the output is stored in
// its element type at the end of the run, after the input has been read.
//
// Threads: Run may be called for several tasks at once (one per virtual core); it keeps its
// state on its own stack and spreads its work over the shared pool.
#pragma once

#include <memory>
#include <string>

#include "dnn/kinds/executor.h"

namespace zr::host {

std::unique_ptr<Executor> MakeOmniVisionExecutor(const ModelDesc& model, std::string* error);

}  // namespace zr::host
