// Small tokenizer definitions the unit tests build in memory, each with the fewest tokens that
// show a behaviour. Ids are given by position so tests can name them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/engine/byte_level.h"
#include "tokenizer/engine/definition.h"
#include "tokenizer/engine/tokenizer_engine.h"

namespace torv::testing {

using Json = nlohmann::json;
using Rules = std::vector<std::pair<std::string, std::string>>;

// Raw bytes written in the byte-level alphabet (" " becomes "Ġ").
inline std::string InByteAlphabet(const std::string& raw) {
  std::string out;
  for (unsigned char b : raw) out += tokenizers::engine::ByteLevelChar(b);
  return out;
}

// GPT-2 style: ids 0..255 are the bytes, then one token per rule (given in raw bytes), in order.
inline Json ByteLevelDefinition(const Rules& rules = {}) {
  Json vocab = Json::object();
  for (int b = 0; b < 256; ++b) vocab[InByteAlphabet(std::string(1, static_cast<char>(b)))] = b;
  Json merges = Json::array();
  for (const auto& [left, right] : rules) {
    const int id = static_cast<int>(vocab.size());
    vocab[InByteAlphabet(left + right)] = id;
    merges.push_back(Json::array({InByteAlphabet(left), InByteAlphabet(right)}));
  }
  const Json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
  return {{"added_tokens", Json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", byte_level},
          {"post_processor", byte_level},
          {"decoder", byte_level},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

// Llama 2 style byte fallback: <unk> 0, <s> 1, </s> 2, <0x00>..<0xFF> 3..258, then `tokens` in
// order from 259, with merge rules "left right" over them.
inline Json ByteFallbackDefinition(const std::vector<std::string>& tokens,
                                   const Rules& rules = {}) {
  Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  char byte_token[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(byte_token, sizeof(byte_token), "<0x%02X>", b);
    vocab[byte_token] = 3 + b;
  }
  for (const std::string& token : tokens) {
    const int id = static_cast<int>(vocab.size());
    vocab[token] = id;
  }
  Json merges = Json::array();
  for (const auto& [left, right] : rules) merges.push_back(left + " " + right);
  const auto special = [](int id, const char* content) {
    return Json{{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  return {{"added_tokens", {special(0, "<unk>"), special(1, "<s>"), special(2, "</s>")}},
          {"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Prepend"}, {"prepend", "\u2581"}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}}},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single",
             {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
            {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
          {"decoder",
           {{"type", "Sequence"},
            {"decoders",
             {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
              {{"type", "ByteFallback"}},
              {{"type", "Fuse"}},
              {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
          {"model",
           {{"type", "BPE"},
            {"unk_token", "<unk>"},
            {"fuse_unk", true},
            {"byte_fallback", true},
            {"vocab", vocab},
            {"merges", merges}}}};
}

// The smallest definitions whose expression gives up on kGiveUpText: "(a+)+b" tries every way of
// cutting a run of a's before it finds no b, past Oniguruma's limit of retries in one match.
inline Json GiveUpPattern() { return {{"Regex", "(a+)+b"}}; }
inline const std::string kGiveUpText = std::string(30, 'a') + "!";

inline Json GiveUpDefinition(const Json& normalizer, const Json& pre_tokenizer) {
  return {{"normalizer", normalizer},
          {"pre_tokenizer", pre_tokenizer},
          {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"!", 1}}}, {"merges", Json::array()}}}};
}
// In its pre-tokenizer, as a word-splitting pattern.
inline Json GiveUpInSplit() {
  return GiveUpDefinition(nullptr, {{"type", "Split"},
                                    {"pattern", GiveUpPattern()},
                                    {"behavior", "Isolated"},
                                    {"invert", false}});
}
// In its normaliser, as a pattern to replace.
inline Json GiveUpInReplace() {
  return GiveUpDefinition({{"type", "Replace"}, {"pattern", GiveUpPattern()}, {"content", "a"}},
                          nullptr);
}

// Throws std::runtime_error with the engine's message when the definition is refused.
inline std::unique_ptr<tokenizers::engine::TokenizerEngine> MakeEngine(const Json& definition) {
  return std::make_unique<tokenizers::engine::TokenizerEngine>(
      tokenizers::engine::ReadTokenizerJson(definition.dump()));
}

}  // namespace torv::testing
