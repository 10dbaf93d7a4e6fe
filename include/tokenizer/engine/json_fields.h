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

// Sequences within Sequences, where `nesting` is how many enclose the one being built. Real
// definitions use one level; the bound keeps building and running components, which recurse into
// their steps, far from the end of any stack, whatever made the definition.
inline constexpr int kMaxSequenceNesting = 16;
// Throws when a Sequence `nesting` deep is past the bound.
void CheckSequenceNesting(const char* what, int nesting);

}  // namespace tokenizers::engine
