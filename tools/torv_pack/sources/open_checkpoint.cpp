/*
 * Sends a command-line source to the reader that opens it: Hugging Face and llama2.c readers may
 * fail and set *error, while random weights come from random_shape and seed.
 */
#include "sources/open_checkpoint.h"

#include "sources/hf_checkpoint.h"
#include "sources/llama2c_checkpoint.h"
#include "sources/random_checkpoint.h"

namespace torv::pack {

std::unique_ptr<DecoderCheckpoint> OpenCheckpoint(Source source, const std::string& input,
                                                  const DecoderShape& random_shape, uint64_t seed,
                                                  std::string* error) {
  switch (source) {
    case Source::kHf: return OpenHfCheckpoint(input, error);
    case Source::kLlama2c: return OpenLlama2cCheckpoint(input, error);
    // Any other Source value lands here, and this branch ignores input and error.
    default: return MakeRandomCheckpoint(random_shape, seed);
  }
}

}  // namespace torv::pack
