/*
 * Parses a tokenizer.json and checks every vocabulary and added-token id. It then gives each
 * InternVL image token an id: the id of an added token with that text, else its vocabulary id,
 * else the next id past the largest one seen. Image tokens that were not already added tokens are
 * appended to added_tokens and listed in out->added. Each image token's id is then tested against
 * every other token's, and only then is the definition dumped back to text.
 */
#include "bundle/image_tokens.h"

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "bundle/internvl_layout.h"
#include "common/json_reader.h"

namespace torv::pack {
namespace {

using Json = nlohmann::json;

// Ids are carried in int64_t but must fit in int32, because ImageTokenIds holds them as int32_t.
constexpr int64_t kLargestId = std::numeric_limits<int32_t>::max();

BundleStatus Fail(const std::string& text, std::string* error) {
  *error = text;
  return BundleStatus::kFailed;
}

// A token id: a whole number that an int32 holds, not negative.
bool ReadId(const Json& value, int64_t* id) {
  // An unsigned JSON number is range-checked as uint64_t, so a value above INT64_MAX cannot wrap
  // to a negative signed one.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kLargestId)) return false;
    *id = static_cast<int64_t>(v);
    return true;
  }
  // Floats, strings and other types are rejected; a negative integer fails the range test below.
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
  for (const auto& [token, value] : vocab.items()) {
    if (value == id && token != text) return token;
  }
  // This runs after the new tokens are appended, so a clash between two image tokens is found too.
  for (const Json& token : added) {
    if (token.at("id") == id && token.at("content") != text) return token.at("content");
  }
  return "";
}

}  // namespace

BundleStatus AddImageTokens(std::string_view tokenizer_json, ImageTokenResult* out,
                            std::string* error) {
  Json root;
  std::string failure;
  // An unreadable or wrongly shaped file is kFailed, unlike an id clash, which is kRefused.
  if (!common::ParseJson(tokenizer_json, root, failure)) return Fail(failure, error);
  if (!root.is_object()) return Fail("not a JSON object", error);
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return Fail("no model object", error);
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) {
    return Fail("the model has no vocabulary object of token ids (a BPE model's)", error);
  }
  // largest starts at -1, so a file with an empty vocabulary and no added tokens gives the new
  // tokens ids 0, 1 and 2, and id_count 3.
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
  // operator[] inserts a null member when added_tokens is absent, and that member is turned into
  // an empty array.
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
    // A later entry with the same content overwrites the earlier one, but every entry's id still
    // counts toward largest.
    added_ids[content->get<std::string>()] = value;
    largest = std::max(largest, value);
  }
  struct Wanted {
    const char* text;
    int32_t* id;
  } wanted[] = {{internvl::kImgStartToken, &out->ids.start},
                {internvl::kImgEndToken, &out->ids.end},
                {internvl::kImgContextToken, &out->ids.context}};
  out->added.clear();
  for (const Wanted& w : wanted) {
    int64_t id = 0;
    // A token that is already an added token keeps its id; it is neither appended again nor listed
    // in out->added.
    if (const auto it = added_ids.find(w.text); it != added_ids.end()) {
      *w.id = static_cast<int32_t>(it->second);
      continue;
    }
    // A vocabulary token keeps its vocabulary id but is still appended as an added token and
    // listed as added.
    if (const auto it = vocab->find(w.text); it != vocab->end()) {
      ReadId(*it, &id);  // read above
    } else if (largest == kLargestId) {
      // When the largest id is already 2^31 - 1, the next id would not fit in an int32.
      return Fail(std::string("no id is left for '") + w.text + "'", error);
    } else {
      // New ids count up in wanted order: with a largest id of 151642 and none of the image tokens
      // present, start, end and context get 151643, 151644 and 151645.
      id = ++largest;
    }
    added.push_back(AddedToken(id, w.text));
    out->added.push_back(w.text);
    *w.id = static_cast<int32_t>(id);
  }
  // The check runs only once all three tokens have ids, so each is compared with the other two as
  // well.
  for (const Wanted& w : wanted) {
    const std::string other = OtherTokenOf(*vocab, added, *w.id, w.text);
    if (!other.empty()) {
      *error = "the image token '" + std::string(w.text) + "' has the id " + std::to_string(*w.id) +
               " of '" + other + "' too: the engine tells the image's rows by that id";
      return BundleStatus::kRefused;
    }
  }
  // id_count also covers ids taken by new tokens: after the three additions above, largest is
  // 151645 and id_count is 151646.
  out->id_count = largest + 1;
  // The parser accepted only well-formed UTF-8, so nothing needs replacing; the handler only
  // keeps dump from raising.
  out->tokenizer_json = root.dump(2, ' ', false, Json::error_handler_t::replace);
  return BundleStatus::kOk;
}

}  // namespace torv::pack
