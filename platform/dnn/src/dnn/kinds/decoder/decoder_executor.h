// The "decoder" kind: a Llama/Qwen2/InternLM2-style transformer (RMSNorm, rotary positions,
// grouped-query attention, SwiGLU, optional attention biases, tied or separate output head) in
// the three I/O layouts the engine's language models drive (docs/decoder-kind.md).
//
// Every run embeds its Q rows (token ids or given embeddings), attends over the C keys
// concat(cache_in[Q:C], new[0:Q]) with the additive mask, writes the logits of every row to
// output 0 and the new keys (rotary applied) and values to the cache outputs. Everything is
// computed in float32 from the inputs' dequantised values; outputs are quantised to their
// element types at the end of the run, after every input has been read.
//
// Threads: Run may be called for several tasks at once (one per virtual core); it keeps its
// state on its own stack and spreads its work over the shared pool.
#pragma once

#include <memory>
#include <string>

#include "dnn/kinds/executor.h"

namespace zr::host {

std::unique_ptr<Executor> MakeDecoderExecutor(const ModelDesc& model, std::string* error);

}  // namespace zr::host
