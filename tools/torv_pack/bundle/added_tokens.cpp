/*
 * Adds a bundle's wanted tokens to a tokenizer.json text. It first checks every vocabulary and
 * added-token id and indexes the added tokens by text and by id. It then resolves each wanted
 * token to an id, appending new added-token entries to the parsed JSON and updating the indexes as
 * it goes. A final pass refuses any wanted id that another token's text shares. The JSON is then
 * serialised into out, with id_count one past the largest id seen, including wanted and new ones.
 */
#include "bundle/added_tokens.h"

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace torv::pack {
namespace {

using Json = nlohmann::json;

// 2^31 - 1, so every accepted id fits the int32_t fields of AddedTokens.
constexpr int64_t kLargestId = std::numeric_limits<int32_t>::max();

BundleStatus Fail(const std::string& text, std::string* error) {
  *error = text;
  return BundleStatus::kFailed;
}

// A token id: a whole number that an int32 holds, not negative.
bool ReadId(const Json& value, int64_t* id) {
  // Unsigned values are compared before conversion, so one beyond the range is refused instead of
  // wrapping.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kLargestId)) return false;
    *id = static_cast<int64_t>(v);
    return true;
  }
  // Floats, strings and other types are refused; negative integers fail the range test.
  if (!value.is_number_integer()) return false;
  *id = value.get<int64_t>();
  return *id >= 0 && *id <= kLargestId;
}

Json AddedToken(int64_t id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// The text of a token other than `text` that has `id`, in the vocabulary or among the added
// tokens (each an object with an id and a content by now), or empty.
std::string OtherTokenOf(const Json& vocab, const Json& added, int64_t id,
                         const std::string& text) {
  // Full scans of the vocabulary and the added tokens; a token holding the same id under the same
  // text does not count as another.
  for (const auto& [token, value] : vocab.items()) {
    if (value == id && token != text) return token;
  }
  for (const Json& token : added) {
    if (token.at("id") == id && token.at("content") != text) return token.at("content");
  }
  return "";
}

}  // namespace

BundleStatus AddWantedTokens(std::string_view tokenizer_json,
                             const std::vector<WantedToken>& wanted, const WantedTokenRole& role,
                             AddedTokens* out, std::string* error) {
  Json root;
  std::string failure;
  if (!common::ParseJson(tokenizer_json, root, failure)) return Fail(failure, error);
  if (!root.is_object()) return Fail("not a JSON object", error);
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return Fail("no model object", error);
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) {
    return Fail("the model has no vocabulary object of token ids (a BPE model's)", error);
  }
  // Starting at -1 means that, with no ids at all, the first new token gets id 0.
  int64_t largest = -1;
  for (const auto& [token, value] : vocab->items()) {
    int64_t id = 0;
    if (!ReadId(value, &id)) {
      return Fail("the id of vocabulary token '" + token + "' is not a whole number from 0 to " +
                      std::to_string(kLargestId),
                  error);
    }
    largest = std::max(largest, id);
  }
  // operator[] creates a missing added_tokens member as null, which then becomes an empty array.
  Json& added = root["added_tokens"];
  if (added.is_null()) added = Json::array();
  if (!added.is_array()) return Fail("added_tokens is not an array", error);
  // A later added token of the same text wins, as it does when the engine loads the file.
  std::map<std::string, int64_t> added_ids;
  for (size_t i = 0; i < added.size(); ++i) {
    const Json& token = added[i];
    const auto id = token.is_object() ? token.find("id") : token.end();
    const auto content = token.is_object() ? token.find("content") : token.end();
    int64_t value = 0;
    if (!token.is_object() || id == token.end() || !ReadId(*id, &value) || content == token.end() ||
        !content->is_string()) {
      return Fail("added token " + std::to_string(i) + " is not an object with an id from 0 to " +
                      std::to_string(kLargestId) + " and a text content",
                  error);
    }
    added_ids[content->get<std::string>()] = value;
    largest = std::max(largest, value);
  }
  // A later added token of the same id wins too.
  std::map<int64_t, std::string> added_texts;
  for (const auto& [text, id] : added_ids) added_texts[id] = text;
  // Wanted ids raise largest before any new id is handed out, so a fresh id never collides with
  // one: with vocabulary ids up to 99 and a wanted id 150, a new token gets 151.
  for (const WantedToken& w : wanted) {
    if (w.id > largest) largest = w.id;
  }
  out->ids.clear();
  out->texts.clear();
  out->added.clear();
  for (const WantedToken& w : wanted) {
    int64_t id = w.id;
    std::string text = w.text;
    if (id >= 0) {
      // A wanted id that an added token already holds is taken as it stands; the reported text is
      // that token's, not the wanted one, and nothing is appended.
      if (const auto it = added_texts.find(id); it != added_texts.end()) {
        out->ids.push_back(static_cast<int32_t>(id));
        out->texts.push_back(it->second);
        continue;
      }
      // Refused when any other token text holds the wanted id.
      const std::string other = OtherTokenOf(*vocab, added, id, text);
      if (!other.empty()) {
        *error = "the id " + std::to_string(id) + " of the " + role.noun + " '" + text +
                 "' is the ordinary token '" + other + "': " + role.why_one_id;
        return BundleStatus::kRefused;
      }
      // The wanted text must not sit at another id: with '<img>' at 151 and a wanted id of 152,
      // the request is refused.
      int64_t elsewhere = -1;
      if (const auto it = added_ids.find(text); it != added_ids.end()) {
        elsewhere = it->second;
      } else if (const auto vocab_id = vocab->find(text); vocab_id != vocab->end()) {
        ReadId(*vocab_id, &elsewhere);  // read above
      }
      if (elsewhere >= 0 && elsewhere != id) {
        *error = "the " + role.noun + " '" + text + "' is the token of id " +
                 std::to_string(elsewhere) + ", but the engine inserts it as " + std::to_string(id);
        return BundleStatus::kRefused;
      }
    } else if (const auto it = added_ids.find(text); it != added_ids.end()) {
      out->ids.push_back(static_cast<int32_t>(it->second));
      out->texts.push_back(text);
      continue;
    } else if (const auto vocab_id = vocab->find(text); vocab_id != vocab->end()) {
      ReadId(*vocab_id, &id);  // read above
    } else if (largest == kLargestId) {
      return Fail("no id is left for '" + text + "'", error);
    } else {
      id = ++largest;
    }
    // Every case that reaches here appends an entry and updates both maps, so a later wanted token
    // of the same text or id finds it.
    added.push_back(AddedToken(id, text));
    added_ids[text] = id;
    added_texts[id] = text;
    out->added.push_back(text);
    out->ids.push_back(static_cast<int32_t>(id));
    out->texts.push_back(text);
  }
  // Run after every wanted token is placed, since a later one can take an id that clashes with an
  // earlier one's text.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string other = OtherTokenOf(*vocab, added, out->ids[i], out->texts[i]);
    if (!other.empty()) {
      *error = "the " + role.noun + " '" + out->texts[i] + "' has the id " +
               std::to_string(out->ids[i]) + " of '" + other + "' too: " + role.why_one_id;
      return BundleStatus::kRefused;
    }
  }
  // Counts every id, whether vocabulary, added or wanted, including ids no entry in the file
  // holds.
  out->id_count = largest + 1;
  // The parser accepted only well-formed UTF-8, so nothing needs replacing; the handler only
  // keeps dump from raising.
  out->tokenizer_json = root.dump(2, ' ', false, Json::error_handler_t::replace);
  return BundleStatus::kOk;
}

}  // namespace torv::pack
