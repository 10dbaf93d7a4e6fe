// Makes InternVL's image tokens added tokens of a Hugging Face tokenizer.json, so that each one
// is cut out of a prompt whole and encodes to its one id whatever surrounds it. The file comes
// from outside: it is read with the depth-limited JSON reader, and every member this touches is
// checked for its type and range before it is used.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_status.h"

namespace torv::pack {

struct ImageTokenIds {
  int32_t start = -1;
  int32_t end = -1;
  int32_t context = -1;
};

struct ImageTokenResult {
  std::string tokenizer_json;  // the definition with the image tokens
  ImageTokenIds ids;
  int64_t id_count = 0;            // the largest id of the definition, plus one
  std::vector<std::string> added;  // the image tokens that were not added tokens before
};

// Each image token the definition holds as an added token keeps its id; one its BPE vocabulary
// holds becomes an added token with that id; any other takes the next id after the largest.
// Added tokens are special and match the raw text (not normalised, not stripped). kFailed with
// *error naming the problem when the text is not a JSON object, the model has no vocabulary
// object, a token id is not a whole number from 0 to 2^31 - 1, an added token has no id or text,
// or no id is left for a new token; kRefused when an image token's id is also another token's
// (the engine finds the vision rows' places by the context token's id, and a prompt holds the
// other image tokens and any text).
BundleStatus AddImageTokens(std::string_view tokenizer_json, ImageTokenResult* out,
                            std::string* error);

}  // namespace torv::pack
