/*
 * Makes an omni bundle's tokenizer files and checks them with the engine's own tokenizer.
 * PrepareOmniTokenizer reads the source directory, adds the engine's tokens to the definition,
 * rewrites the configuration through OmniConfig, loads the new definition and runs CheckEncodings
 * on it. out->tokenizer_config is set before the checks run, and the other fields of *out only
 * after they all pass.
 */
#include "bundle/omni_tokenizer.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "bundle/added_tokens.h"
#include "bundle/omni_layout.h"
#include "bundle/tokenizer_source.h"
#include "common/json_reader.h"
#include "tokenizer/tokenizers.h"

namespace torv::pack {
namespace {

// The source's configuration with the template and end-of-sequence token the omni model needs.
BundleStatus OmniConfig(const TokenizerSource& source, std::string* config, std::string* error) {
  nlohmann::json root;
  std::string failure;
  // A configuration that does not parse fails with its path, not a refusal.
  if (!common::ParseJson(source.config, root, failure)) {
    *error = source.config_path + ": " + failure;
    return BundleStatus::kFailed;
  }
  if (!root.is_object()) {
    *error = source.config_path + ": not a JSON object";
    return BundleStatus::kFailed;
  }
  // Any chat_template or eos_token already in the source is replaced, and its other keys are kept.
  root["chat_template"] = omni::kChatMlTemplate;
  root["eos_token"] = omni::kImEnd;
  *config = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return BundleStatus::kOk;
}

BundleStatus CheckEncodings(const tokenizers::Tokenizer& tokenizer, const AddedTokens& tokens,
                            std::string* error) {
  for (size_t i = 0; i < tokens.ids.size(); ++i) {
    const std::vector<int32_t> encoded = tokenizer.Encode(tokens.texts[i]);
    // A token that splits into several ids, or maps to another id, is refused.
    if (encoded != std::vector<int32_t>{tokens.ids[i]}) {
      return Refuse("the omni token '" + tokens.texts[i] + "' encodes to " + IdList(encoded) +
                        ", not to its one id " + std::to_string(tokens.ids[i]),
                    error);
    }
  }
  const std::vector<int32_t> user = tokenizer.Encode(omni::kUserTurnOpeningText);
  // Every one of the five ids must match, in order.
  if (user != omni::kUserTurnOpening) {
    return Refuse("the opening of a user turn encodes to " + IdList(user) +
                      ", but the engine inserts " + IdList(omni::kUserTurnOpening) +
                      " for it (a Qwen2 tokenizer's ids)",
                  error);
  }
  const std::vector<int32_t> assistant = tokenizer.Encode(omni::kAssistantTurnOpeningText);
  // Only the length and the two turn markers at positions 0 and 2 are checked; the size test comes
  // first, so the indexing stays in range.
  if (assistant.size() != omni::kAssistantTurnOpeningIds || assistant[0] != omni::kImEndId ||
      assistant[2] != omni::kImStartId) {
    return Refuse("the opening of the assistant's turn that ends every prompt encodes to " +
                      IdList(assistant) + ": the engine puts the media blocks before its last " +
                      std::to_string(omni::kAssistantTurnOpeningIds) + " ids",
                  error);
  }
  return BundleStatus::kOk;
}

}  // namespace

BundleStatus PrepareOmniTokenizer(const std::string& dir, OmniTokenizer* out, std::string* error) {
  TokenizerSource source;
  BundleStatus status = ReadTokenizerSource(dir, &source, error);
  if (status != BundleStatus::kOk) return status;
  AddedTokens tokens;
  std::string failure;
  status =
      AddWantedTokens(source.definition, omni::EngineTokens(),
                      {"omni token", "the engine finds its markers and placeholders by their ids"},
                      &tokens, &failure);
  if (status != BundleStatus::kOk) {
    *error = source.json_path + ": " + failure;
    return status;
  }
  status = OmniConfig(source, &out->tokenizer_config, error);
  if (status != BundleStatus::kOk) return status;
  const std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      LoadEngineTokenizer(tokens.tokenizer_json, source.json_path, error);
  if (tokenizer == nullptr) return BundleStatus::kFailed;
  status = CheckEncodings(*tokenizer, tokens, error);
  if (status != BundleStatus::kOk) return status;
  out->tokenizer_json = std::move(tokens.tokenizer_json);
  out->id_count = tokens.id_count;
  out->added = std::move(tokens.added);
  return BundleStatus::kOk;
}

}  // namespace torv::pack
