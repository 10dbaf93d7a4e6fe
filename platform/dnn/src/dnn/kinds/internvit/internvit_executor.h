// The "internvit" kind: InternVL's vision encoder with its projector (docs/internvit-kind.md).
// A run takes one tile of normalised, channel-planar pixels and gives the language model's input
// embeddings of it:
//   patch embedding (the stride-P convolution as a product over the tile's patches), a class
//   token, position embeddings; pre-norm transformer layers (LayerNorm, full attention over all
//   tokens, GELU feed-forward); the class token dropped and the 0.5 pixel shuffle (each 2 x 2
//   group of neighbouring patches becomes one row of 4 W); the projector LayerNorm, Linear,
//   GELU, Linear to the language model's width E.
// Everything is computed in float32 from the pixels' dequantised values; the output is quantised
// to its element type at the end of the run, after the input has been read.
//
// Threads: Run may be called for several tasks at once (one per virtual core); it keeps its
// state on its own stack and spreads its work over the shared pool.
#pragma once

#include <memory>
#include <string>

#include "dnn/kinds/executor.h"

namespace zr::host {

std::unique_ptr<Executor> MakeInternVitExecutor(const ModelDesc& model, std::string* error);

}  // namespace zr::host
