// The tokenizer of an InternVL bundle: the source directory's tokenizer.json with InternVL's image
// tokens added (added_tokens.h) and its tokenizer_config.json as it is, checked by loading the
// result with the engine's own tokenizer: each image token must encode to its one id and a
// picture's image block to the start token, one context token per vision row and the end token.
//
// Threads: one thread at a time (the check captures the engine's log lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/bundle_status.h"

namespace torv::pack {

struct ImageTokenIds {
  int32_t start = -1;
  int32_t end = -1;
  int32_t context = -1;
};

struct BundleTokenizer {
  std::string tokenizer_json;    // with the image tokens
  std::string tokenizer_config;  // the source's bytes
  ImageTokenIds ids;
  int64_t id_count = 0;            // rows the language model needs: the largest id, plus one
  int64_t image_block_tokens = 0;  // tokens of a picture's image block in a prompt
  std::vector<std::string> added;  // the image tokens that were new to the tokenizer
};

// Reads and checks the tokenizer directory dir. kFailed when a file cannot be read or the engine
// cannot load the tokenizer, kRefused when the image tokens do not encode as the engine needs or
// the end-of-sequence token is no token; *error is then one line saying why.
BundleStatus PrepareBundleTokenizer(const std::string& dir, BundleTokenizer* out,
                                    std::string* error);

}  // namespace torv::pack
