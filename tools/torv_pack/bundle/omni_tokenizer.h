// The tokenizer of an omni bundle: the source directory's tokenizer.json with every id the
// engine's omni model inserts itself (omni_layout.h) present as an added token, and a
// tokenizer_config.json whose chat template is ChatML and whose end-of-sequence token is
// <|im_end|>, the source's other keys kept. Checked by loading the result with the engine's own
// tokenizer: each of those tokens encodes to its one id, and the turn openings to the ids the
// engine inserts and counts on.
//
// Threads: one thread at a time (the check captures the engine's log lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/bundle_status.h"

namespace torv::pack {

struct OmniTokenizer {
  std::string tokenizer_json;
  std::string tokenizer_config;
  int64_t id_count = 0;            // rows the text model needs: the largest id, plus one
  std::vector<std::string> added;  // the engine's tokens that were new to the tokenizer
};

// Reads and checks the tokenizer directory dir. kFailed when a file cannot be read or parsed or
// the engine cannot load the tokenizer, kRefused when a token the engine inserts would not encode
// to its id, shares its id with another token, or the turn openings would not give the ids the
// engine inserts; *error is then one line saying why.
BundleStatus PrepareOmniTokenizer(const std::string& dir, OmniTokenizer* out, std::string* error);

}  // namespace torv::pack
