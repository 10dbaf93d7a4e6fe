// Pre-tokenizers of tokenizer definitions: Split (literal or regular expression, every delimiter
// behaviour, inverted or not), ByteLevel and Sequence, with the semantics of Hugging Face
// tokenizers. They cut a text into the pieces the model encodes one by one.
//
// ByteLevel does not rewrite the text here: the BPE model of a byte-level definition works on
// raw bytes directly (see BpeModel), which is why ByteLevel must be the last step.
//
// Threads: immutable after construction; PreTokenize may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/engine/regex.h"

namespace tokenizers::engine {

// A text and the non-empty pieces it is cut into, in order.
struct PreTokenizedText {
  std::string text;
  std::vector<Span> pieces;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void PreTokenize(PreTokenizedText& pre_tokenized) const = 0;
};

// Null for a JSON null. *byte_level tells whether the pieces end up in the byte-level alphabet.
// Throws std::runtime_error naming an unsupported or malformed pre-tokenizer.
std::unique_ptr<PreTokenizer> MakePreTokenizer(const nlohmann::json& config, bool* byte_level);

}  // namespace tokenizers::engine
