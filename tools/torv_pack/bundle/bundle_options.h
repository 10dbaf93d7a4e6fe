// The options of an InternVL bundle (--bundle internvl) beyond those of its two packs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/internvl_layout.h"

namespace torv::pack {

struct BundleOptions {
  std::string tokenizer;  // the source tokenizer directory; empty: the --hf directory
  std::string vlm_model_type = internvl::kDefaultVlmModelType;
  std::vector<int> vit_cores = {internvl::kDefaultCore};
  std::vector<int> prefill_cores = {internvl::kDefaultCore};
  std::vector<int> decode_cores = {internvl::kDefaultCore};
  std::string workdir;               // empty: the output directory's absolute path
  bool force = false;                // replace an earlier bundle
  bool vocab_from_tokenizer = true;  // --random without --vocab: the tokenizer's id count
};

}  // namespace torv::pack
