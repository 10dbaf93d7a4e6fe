/*
 * Reads typed members of component configurations and throws std::runtime_error naming the
 * component and the member when one is missing or has the wrong type. Member is the lookup beneath
 * every reader, and it treats a non-object config, an absent member and a JSON null the same way.
 */
#include "tokenizer/engine/json_fields.h"

#include <stdexcept>

namespace tokenizers::engine {
namespace {

[[noreturn]] void ThrowField(const char* what, const char* name, const char* expected) {
  throw std::runtime_error(std::string(what) + ": member '" + name + "' must be " + expected);
}

// Because null counts as absent, "key": null gets the fallback in BoolField and an error in the
// readers that require the member.
const nlohmann::json* Member(const nlohmann::json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(name);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// A config that is not an object is reported as such before its type is looked up.
std::string ComponentType(const nlohmann::json& config, const char* what) {
  if (!config.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return StringField(config, what, "type");
}

std::string StringField(const nlohmann::json& config, const char* what, const char* name) {
  const nlohmann::json* member = Member(config, name);
  if (member == nullptr || !member->is_string()) ThrowField(what, name, "a string");
  return member->get<std::string>();
}

bool BoolField(const nlohmann::json& config, const char* what, const char* name, bool fallback) {
  const nlohmann::json* member = Member(config, name);
  if (member == nullptr) return fallback;
  if (!member->is_boolean()) ThrowField(what, name, "true or false");
  return member->get<bool>();
}

int64_t IntField(const nlohmann::json& config, const char* what, const char* name) {
  const nlohmann::json* member = Member(config, name);
  if (member == nullptr || !member->is_number_integer()) ThrowField(what, name, "an integer");
  return member->get<int64_t>();
}

const nlohmann::json& ArrayField(const nlohmann::json& config, const char* what, const char* name) {
  const nlohmann::json* member = Member(config, name);
  if (member == nullptr || !member->is_array()) ThrowField(what, name, "an array");
  return *member;
}

// The String entry is tried before the Regex entry, so an object that holds both yields the
// literal; any other shape throws.
PatternField PatternOf(const nlohmann::json& config, const char* what) {
  const nlohmann::json* pattern = Member(config, "pattern");
  if (pattern != nullptr && pattern->is_object()) {
    if (const nlohmann::json* text = Member(*pattern, "String"); text && text->is_string()) {
      return {false, text->get<std::string>()};
    }
    if (const nlohmann::json* text = Member(*pattern, "Regex"); text && text->is_string()) {
      return {true, text->get<std::string>()};
    }
  }
  ThrowField(what, "pattern", "{\"String\": text} or {\"Regex\": expression}");
}

// Top-level configs are built at nesting 0, so Sequences at nestings 0 through kMaxSequenceNesting
// − 1 are accepted and the next level throws.
void CheckSequenceNesting(const char* what, int nesting) {
  if (nesting < kMaxSequenceNesting) return;
  throw std::runtime_error(std::string(what) + ": Sequence nested deeper than " +
                           std::to_string(kMaxSequenceNesting) + " levels");
}

void ThrowUnsupported(const char* what, const std::string& type) {
  throw std::runtime_error("unsupported " + std::string(what) + " type '" + type + "'");
}

}  // namespace tokenizers::engine
