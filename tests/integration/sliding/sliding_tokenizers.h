// The tokenizers the sliding-cache models are tested with. InternLM: the Llama 2 tokenizer from
// npm ("<s>" 1, "</s>" 2, InternLM's end id). DeepSeek: the ids of DeepSeek's distilled Qwen
// models, which are the Qwen vocabulary with DeepSeek's end and begin texts as the added tokens
// 151643 and 151646; no npm package has that (the DeepSeek-V3 tokenizer begins at id 0), so it is
// derived from the Qwen3 tokenizer, with DeepSeek's own chat template.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

inline constexpr int32_t kDeepSeekEnd = 151643;
inline constexpr int32_t kDeepSeekBegin = 151646;
inline constexpr const char* kDeepSeekEndText = "<｜end▁of▁sentence｜>";
inline constexpr const char* kDeepSeekBeginText = "<｜begin▁of▁sentence｜>";
// The logits of a pack of the Qwen vocabulary.
inline constexpr int kDeepSeekVocab = kQwenVocab;

inline constexpr int32_t kInternlmEnd = 2;
inline constexpr int kInternlmVocab = 32000;

inline std::string InternlmTokenizerDir() { return NpmTokenizerDir("llama2").string(); }

inline std::string DeepSeekChatTemplate() {
  const auto config = nlohmann::json::parse(
      ReadFileBytes(NpmTokenizerDir("deepseek_v3") / "tokenizer_config.json"));
  return config.at("chat_template").get<std::string>();
}

// Writes the DeepSeek tokenizer into dir/<name> and returns that directory. With a lead_byte_id,
// that id and the id of kLeadByteToken trade texts: the id then decodes to the lone lead byte.
inline std::string WriteDeepSeekTokenizer(const TempDir& dir, const std::string& name = "deepseek",
                                          int32_t lead_byte_id = -1) {
  // Not the ordered kind: it looks keys up one by one, and the vocabulary has 151643 of them.
  using Json = nlohmann::json;
  const std::filesystem::path qwen = NpmTokenizerDir("qwen3");
  Json definition = Json::parse(ReadFileBytes(qwen / "tokenizer.json"));
  Json config = Json::parse(ReadFileBytes(qwen / "tokenizer_config.json"));
  const auto replace = [&](int32_t id, const char* text) {
    for (Json& token : definition.at("added_tokens")) {
      if (token.at("id") == id) token["content"] = text;
    }
    config.at("added_tokens_decoder").at(std::to_string(id))["content"] = text;
  };
  replace(kDeepSeekEnd, kDeepSeekEndText);
  replace(kDeepSeekBegin, kDeepSeekBeginText);
  Json& special = config.at("additional_special_tokens");
  special.erase(std::remove(special.begin(), special.end(), Json("<|object_ref_start|>")),
                special.end());
  config["bos_token"] = kDeepSeekBeginText;
  config["eos_token"] = kDeepSeekEndText;
  config["pad_token"] = kDeepSeekEndText;
  config["chat_template"] = DeepSeekChatTemplate();
  if (lead_byte_id >= 0) GiveIdTheLeadByte(definition, lead_byte_id);
  dir.Write(name + "/tokenizer.json", definition.dump());
  dir.Write(name + "/tokenizer_config.json", config.dump(2));
  return dir.Path(name);
}

}  // namespace torv::testing
