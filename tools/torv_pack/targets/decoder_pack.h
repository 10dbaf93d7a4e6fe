// Builds a pack of a prefill model (chunk rows per run) and a decode model (one row per run) of
// the "decoder" kind that share one copy of the weights, in one of the engine's three I/O
// layouts (docs/decoder-kind.md), and writes it.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "sources/checkpoint.h"

namespace torv::pack {

struct DecoderPackOptions {
  std::string layout = "qwen";               // qwen, sliding or omni_text
  int64_t chunk = 128;                       // prefill rows per run
  int64_t cache = 1024;                      // keys a run attends over
  int32_t weight_type = zr::pack::kFloat16;  // or kFloat32, kInt8
  // Element-type codes of the I/O tensors, and the scales of those that are integers.
  int32_t ids_type = zr::pack::kInt32, positions_type = zr::pack::kInt32;
  int32_t mask_type = zr::pack::kFloat32, cache_type = zr::pack::kFloat16;
  int32_t logits_type = zr::pack::kFloat32, embeddings_type = zr::pack::kFloat32;
  int32_t rope_type = zr::pack::kInt16;
  float mask_scale = 1, cache_scale = 1, logits_scale = 1, embeddings_scale = 1, rope_scale = 1;
  int64_t logits_align = 1;       // logits rows padded to a multiple of this many elements
  bool embeddings_input = false;  // qwen: input 0 takes embeddings instead of ids
  bool lm_flag = false;           // three cache tensors per layer
  std::string name;               // model name prefix
};

// The names the engine looks for: "<prefix>_prefill" and "<prefix>_decode", or for omni_text
// "text_model_prefill" and "text_model_decode" (after "<prefix>_" when a prefix is given).
std::string PrefillModelName(const DecoderPackOptions& options);
std::string DecodeModelName(const DecoderPackOptions& options);

// Streams the pack into sink, converting the checkpoint's weights as it goes; false with *error
// naming what failed (the checkpoint, an inconsistent option, the sink).
bool StreamDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                       const zr::pack::ByteSink& sink, bool show_progress, std::string* error);

// Writes the pack to path whole or not at all (through PATH.tmp, tools/common/atomic_file.h).
bool WriteDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                      const std::string& path, bool show_progress, std::string* error);

}  // namespace torv::pack
