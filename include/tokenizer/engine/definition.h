// A tokenizer definition as read from its files, before the engine builds its components.
//
// tokenizer.json files of large vocabularies are mostly "model.vocab" and "model.merges"; those
// two are streamed straight into lists while the file is parsed, and only the small rest becomes
// a JSON tree. That keeps loading a 150k-token vocabulary well under the time a model takes to
// start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tokenizers::engine {

struct TokenizerDefinition {
  nlohmann::json normalizer;      // null when absent
  nlohmann::json pre_tokenizer;   // null when absent
  nlohmann::json post_processor;  // null when absent
  nlohmann::json decoder;         // null when absent
  nlohmann::json added_tokens;    // array of token objects (null when absent)
  nlohmann::json truncation;      // null when absent
  nlohmann::json padding;         // null when absent
  nlohmann::json model;           // the model object without its vocabulary and merges
  std::vector<std::pair<std::string, int64_t>> vocab;       // model.vocab, in file order
  std::vector<std::pair<std::string, std::string>> merges;  // model.merges, in file order
};

// Reads the text of a tokenizer.json. Throws std::runtime_error saying what is wrong.
TokenizerDefinition ReadTokenizerJson(std::string_view json_text);

// Builds the definition of a GPT-2 style byte-level BPE from the texts of vocab.json (token to
// id), merges.txt (one "left right" rule a line, an optional "#version" line) and
// added_tokens.json (token to id; these become special tokens). Throws std::runtime_error.
TokenizerDefinition ReadByteLevelBpe(std::string_view vocab_json, std::string_view merges_text,
                                     std::string_view added_tokens_json);

}  // namespace tokenizers::engine
