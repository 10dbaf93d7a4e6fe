// Makes a bundle's marker tokens (InternVL's image tokens, the omni model's media and turn
// tokens) added tokens of a Hugging Face tokenizer.json, so that each one is cut out of a prompt
// whole and encodes to its one id whatever surrounds it. The file comes from outside: it is read
// with the depth-limited JSON reader, and every member this touches is checked for its type and
// range before it is used.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_status.h"

namespace torv::pack {

// A token a bundle's engine model needs. Without an id the text is what matters and the token
// takes whatever id the tokenizer gives it; with an id the engine inserts that id itself, so the
// id is what matters and the text only names it where the tokenizer lacks it.
struct WantedToken {
  std::string text;
  int64_t id = -1;
};

// How refusals name the wanted tokens ("image token") and why one id must be one token's.
struct WantedTokenRole {
  std::string noun;
  std::string why_one_id;
};

struct AddedTokens {
  std::string tokenizer_json;  // the definition with the wanted tokens
  // Per wanted token, in order: its id and the text the tokenizer gives that id.
  std::vector<int32_t> ids;
  std::vector<std::string> texts;
  int64_t id_count = 0;            // the largest id of the definition, plus one
  std::vector<std::string> added;  // the wanted tokens that were not added tokens before
};

// A wanted token without an id: one the definition holds as an added token keeps its id; one its
// BPE vocabulary holds becomes an added token with that id; any other takes the next id after the
// largest. A wanted token with an id: an added token of that id serves whatever its text; an id
// no token has becomes an added token of the wanted text. Added tokens are special and match the
// raw text (not normalised, not stripped). kFailed with *error naming the problem when the text
// is not a JSON object, the model has no vocabulary object, a token id is not a whole number from
// 0 to 2^31 - 1, an added token has no id or text, or no id is left for a new token; kRefused
// when a wanted token's id is also another token's, or a wanted id is an ordinary vocabulary
// token's (the engine finds the places of its markers by their ids, and a prompt holds any text).
BundleStatus AddWantedTokens(std::string_view tokenizer_json,
                             const std::vector<WantedToken>& wanted, const WantedTokenRole& role,
                             AddedTokens* out, std::string* error);

}  // namespace torv::pack
