// libFuzzer target for the tokenizer road of torv-pack's omni bundle: the ids the omni model
// inserts added to a tokenizer.json from outside, its tokenizer_config.json given the ChatML
// template, and the result loaded and checked with the engine's tokenizer. An input is a
// tokenizer.json and, after a zero byte (which JSON text never holds), a tokenizer_config.json
// (a plain one when absent); both are written into a directory as a tokenizer directory holds
// them. Whatever the bytes, the bundle must refuse them with a reason, or give a definition in
// which every inserted id is an added token and below the id count it reports, and a
// configuration of the ChatML template and <|im_end|>, without a crash, a hang or a sanitizer
// report.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle/omni_layout.h"
#include "bundle/omni_tokenizer.h"
#include "bundle_tokenizer_input.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool HasAddedId(const nlohmann::json& definition, int64_t id) {
  for (const nlohmann::json& token : definition.at("added_tokens")) {
    if (token.at("id") == id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace omni = torv::pack::omni;
  torv::pack::OmniTokenizer tokenizer;
  std::string error;
  const torv::pack::BundleStatus status = torv::pack::PrepareOmniTokenizer(
      torv::fuzz::WriteTokenizerDirectory(data, size), &tokenizer, &error);
  if (status != torv::pack::BundleStatus::kOk) {
    Check(!error.empty());
    return 0;
  }
  const nlohmann::json definition = nlohmann::json::parse(tokenizer.tokenizer_json);
  for (const torv::pack::WantedToken& token : omni::EngineTokens()) {
    Check(HasAddedId(definition, token.id));
    Check(token.id < tokenizer.id_count);
  }
  const nlohmann::json config = nlohmann::json::parse(tokenizer.tokenizer_config);
  Check(config.at("chat_template") == omni::kChatMlTemplate);
  Check(config.at("eos_token") == omni::kImEnd);
  return 0;
}
