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
// Added tokens are special and match the raw text (not normalised, not stripped). False with
// *error naming the problem: text that is not a JSON object, a model without a vocabulary object,
// a token id that is not a whole number from 0 to 2^31 - 1, an added token without an id or a
// text, no id left for a new token.
bool AddImageTokens(std::string_view tokenizer_json, ImageTokenResult* out, std::string* error);

}  // namespace torv::pack
