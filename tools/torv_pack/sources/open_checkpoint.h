// The checkpoint a command line names: a Hugging Face directory, a llama2.c file, or random
// weights of the given shape and seed.
#pragma once

#include <memory>
#include <string>

#include "options.h"
#include "sources/checkpoint.h"

namespace torv::pack {

// Null with *error naming what failed when the source cannot be opened.
std::unique_ptr<DecoderCheckpoint> OpenCheckpoint(Source source, const std::string& input,
                                                  const DecoderShape& random_shape, uint64_t seed,
                                                  std::string* error);

}  // namespace torv::pack
