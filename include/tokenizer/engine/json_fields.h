// Typed access to the members of tokenizer-definition objects. Every failure throws
// std::runtime_error naming the component and the member, so a malformed definition is refused
// with a message that says where it is wrong.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tokenizers::engine {

// The "type" member of a component object; `what` names the component ("normalizer", ...).
std::string ComponentType(const nlohmann::json& config, const char* what);

std::string StringField(const nlohmann::json& config, const char* what, const char* name);
// The member, or fallback when it is absent or null.
bool BoolField(const nlohmann::json& config, const char* what, const char* name, bool fallback);
int64_t IntField(const nlohmann::json& config, const char* what, const char* name);
const nlohmann::json& ArrayField(const nlohmann::json& config, const char* what, const char* name);

// The text a "pattern" object stands for: {"String": text} or {"Regex": expression}.
struct PatternField {
  bool is_regex = false;
  std::string text;
};
PatternField PatternOf(const nlohmann::json& config, const char* what);

[[noreturn]] void ThrowUnsupported(const char* what, const std::string& type);

}  // namespace tokenizers::engine
