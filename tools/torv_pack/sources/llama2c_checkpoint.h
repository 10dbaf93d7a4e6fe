// A llama2.c checkpoint (Karpathy's llama2.c): float32 weights after a header, in the legacy
// layout (version 0: seven int32 parameters, a negative vocabulary size meaning a separate
// classifier) or version 1 (magic "ak42", a 256-byte header). Its rotary positions rotate
// adjacent pairs; the query and key rows of each head are reordered here so that they rotate
// halves, as the decoder does, which gives the same attention.
#pragma once

#include <memory>
#include <string>

#include "sources/checkpoint.h"

namespace torv::pack {

std::unique_ptr<DecoderCheckpoint> OpenLlama2cCheckpoint(const std::string& path,
                                                         std::string* error);

}  // namespace torv::pack
