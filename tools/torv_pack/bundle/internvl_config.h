// The configuration file of an InternVL bundle: one object "multi_modal_embedding" with every
// key the engine's InternVL model reads, naming the bundle's files relative to its workdir.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::pack {

// What differs from bundle to bundle; the file names, image tokens and picture parameters are
// those of internvl_layout.h.
struct InternVlConfig {
  std::string workdir;
  std::string llm_model_type;  // the language model's family, which the engine only shows
  std::string vlm_model_type;
  int64_t text_encoder_max_token_size = 0;
  int64_t vocab_size = 0;  // rows of the CPU embedding table
  int64_t embed_dim = 0;   // floats per row: the language model's hidden size
  std::vector<int> vit_cores, prefill_cores, decode_cores;
};

// The file's text, keys in the order the engine reads them.
std::string InternVlConfigText(const InternVlConfig& config);

}  // namespace torv::pack
