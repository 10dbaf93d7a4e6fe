/*
 * Reads a tokenizer definition from either a single tokenizer.json or the three files of a
 * byte-level BPE (vocab.json, merges.txt and added_tokens.json). For tokenizer.json,
 * DefinitionReader takes SAX events and sends model.vocab and model.merges straight into
 * TokenizerDefinition's lists. Everything else goes into a JSON tree, and ReadTokenizerJson then
 * moves the component objects out of it. ReadByteLevelBpe fills the same lists and writes the
 * component configurations itself. Malformed input ends in std::runtime_error naming the file and
 * the member or line at fault.
 */
#include "tokenizer/engine/definition.h"

#include <stdexcept>

#include "common/json_reader.h"

namespace tokenizers::engine {
namespace {

using Json = nlohmann::json;

// Splits a merge rule written as "left right" at its first space.
bool SplitMergeRule(std::string_view rule, std::pair<std::string, std::string>& out) {
  // Only the first space divides, so "a b c" gives ("a", "b c") and "a  b" gives ("a", " b"). A
  // rule with no space, or one that starts or ends with its space, is refused, so neither side is
  // ever empty.
  const size_t space = rule.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == rule.size()) return false;
  out.first.assign(rule.substr(0, space));
  out.second.assign(rule.substr(space + 1));
  return true;
}

// Builds the JSON tree of a tokenizer.json except model.vocab and model.merges, which go straight
// into the definition's lists.
class DefinitionReader final : public torv::common::JsonSax {
 public:
  // Vocab entries and merge rules are written into out as the events arrive, so out must outlive
  // the parse; the rest of the document is built in tree_ and read back through root().
  explicit DefinitionReader(TokenizerDefinition& out) : out_(out) {}

  const std::string& error() const { return error_; }
  Json& root() { return tree_.root(); }

  bool null() override { return Value(nullptr); }
  bool boolean(bool value) override { return Value(value); }
  bool number_integer(number_integer_t value) override {
    // Inside model.vocab an integer is the id of the key just seen; elsewhere it is an ordinary
    // tree value.
    return mode_ == Mode::kVocab ? VocabId(value) : Value(value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (mode_ != Mode::kVocab) return Value(value);
    // An unsigned id too large for int64_t is recorded as -1 rather than rejected, so the entry
    // stays in the list.
    if (value > static_cast<number_unsigned_t>(INT64_MAX)) return VocabId(-1);
    return VocabId(static_cast<int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return Value(value); }
  bool binary(binary_t&) override { return Fail("binary values are not JSON text"); }

  bool string(string_t& value) override {
    // Inside model.merges a bare string is a rule of the form "left right". Inside a nested array
    // each string is one side of a pair, and the pair is checked when the array closes.
    if (mode_ == Mode::kMerges) {
      std::pair<std::string, std::string> rule;
      if (!SplitMergeRule(value, rule))
        return Fail("model.merges: rule '" + value + "' is not two tokens");
      out_.merges.push_back(std::move(rule));
      return true;
    }
    if (mode_ == Mode::kMergePair) {
      pair_.push_back(std::move(value));
      return true;
    }
    return Value(std::move(value));
  }

  bool start_object(std::size_t size) override {
    // The vocab object gets no tree node: its members become list entries until end_object
    // restores kDom. An object nested inside vocab or merges is refused just below.
    if (mode_ == Mode::kDom && AtModelMember("vocab")) {
      mode_ = Mode::kVocab;
      return true;
    }
    if (mode_ != Mode::kDom) return Fail(ModeName() + " holds an unexpected object");
    if (AtModelMember("merges")) return RefuseMerges("an object");
    return tree_.start_object(size);
  }

  bool key(string_t& key) override {
    if (mode_ == Mode::kVocab) {
      token_ = std::move(key);
      return true;
    }
    return tree_.key(key);
  }

  bool end_object() override {
    if (mode_ == Mode::kVocab) {
      mode_ = Mode::kDom;
      return true;
    }
    return tree_.end_object();
  }

  bool start_array(std::size_t size) override {
    if (mode_ == Mode::kDom && AtModelMember("merges")) {
      mode_ = Mode::kMerges;
      return true;
    }
    // An array inside merges opens a pair rule, and an array inside a pair fails below, so rules
    // nest exactly one level deep.
    if (mode_ == Mode::kMerges) {
      mode_ = Mode::kMergePair;
      pair_.clear();
      return true;
    }
    if (mode_ != Mode::kDom) return Fail(ModeName() + " holds an unexpected array");
    return tree_.start_array(size);
  }

  bool end_array() override {
    if (mode_ == Mode::kMergePair) {
      // A pair rule needs exactly two non-empty strings, such as ["h", "e"]. A number or null
      // inside the pair never gets here, because Value fails first.
      if (pair_.size() != 2 || pair_[0].empty() || pair_[1].empty()) {
        return Fail("model.merges: a rule is not two tokens");
      }
      out_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
      mode_ = Mode::kMerges;
      return true;
    }
    if (mode_ == Mode::kMerges) {
      mode_ = Mode::kDom;
      return true;
    }
    return tree_.end_array();
  }

  // Returning false while error_ is still empty stops the parse, and ReadTokenizerJson then
  // reports the parser's own message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // kDom builds the tree, kVocab is inside model.vocab, kMerges is inside the model.merges array,
  // and kMergePair is inside one array-form rule.
  enum class Mode { kDom, kVocab, kMerges, kMergePair };

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string ModeName() const { return mode_ == Mode::kVocab ? "model.vocab" : "model.merges"; }

  // True when the value about to start is member `name` of the top-level "model" object.
  bool AtModelMember(const char* name) const {
    return tree_.depth() == 2 && tree_.KeyAt(0) == "model" && tree_.IsObjectAt(1) &&
           tree_.KeyAt(1) == name;
  }

  // Merges in another form would leave the model without rules, and every word in single bytes.
  bool RefuseMerges(const std::string& what) {
    return Fail("model.merges must be a list of merge rules, not " + what);
  }

  bool VocabId(int64_t id) {
    out_.vocab.emplace_back(std::move(token_), id);
    return true;
  }

  // Scalars reach the tree only in kDom. A non-integer vocab id, or a number, boolean or null
  // inside merges, ends the parse. A null model.merges itself goes into the tree.
  bool Value(Json value) {
    if (mode_ == Mode::kVocab) {
      return Fail("model.vocab: the id of '" + token_ + "' is not an integer");
    }
    if (mode_ != Mode::kDom) return Fail("model.merges: a rule is not two tokens");
    if (!value.is_null() && AtModelMember("merges")) {
      return RefuseMerges(std::string("a ") + value.type_name());
    }
    tree_.Add(std::move(value));
    return true;
  }

  TokenizerDefinition& out_;
  torv::common::JsonTreeBuilder tree_;
  Mode mode_ = Mode::kDom;
  std::string token_;
  std::vector<std::string> pair_;
  std::string error_;
};

// Moves the member out instead of copying it; an absent member comes back as null.
Json TakeMember(Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  return std::move(*it);
}

Json ParseJson(std::string_view text, const char* what) {
  Json json;
  std::string error;
  if (!torv::common::ParseJson(text, json, error)) {
    throw std::runtime_error(std::string(what) + " is not valid JSON: " + error);
  }
  return json;
}

// Token-to-id objects of vocab.json and added_tokens.json.
std::vector<std::pair<std::string, int64_t>> ReadTokenIds(std::string_view text, const char* what) {
  Json json = ParseJson(text, what);
  if (!json.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  std::vector<std::pair<std::string, int64_t>> ids;
  ids.reserve(json.size());
  for (auto& [token, id] : json.items()) {
    // An id may be any 64-bit integer, negative ones included; a float or string id is refused,
    // and the message names the token.
    if (!id.is_number_integer()) {
      throw std::runtime_error(std::string(what) + ": the id of '" + token + "' is not an integer");
    }
    ids.emplace_back(token, id.get<int64_t>());
  }
  return ids;
}

}  // namespace

TokenizerDefinition ReadTokenizerJson(std::string_view json_text) {
  TokenizerDefinition definition;
  DefinitionReader reader(definition);
  std::string error;
  // Two failures share this path: a syntax error, reported through error, and a refusal by the
  // reader, which leaves error empty and puts its reason in reader.error().
  if (!torv::common::SaxParse(json_text, reader, error)) {
    throw std::runtime_error(error.empty() ? "tokenizer.json: " + reader.error()
                                           : "tokenizer.json is not valid JSON: " + error);
  }
  Json& root = reader.root();
  if (!root.is_object()) throw std::runtime_error("tokenizer.json is not a JSON object");
  definition.model = TakeMember(root, "model");
  if (!definition.model.is_object()) throw std::runtime_error("tokenizer.json has no model object");
  definition.normalizer = TakeMember(root, "normalizer");
  definition.pre_tokenizer = TakeMember(root, "pre_tokenizer");
  definition.post_processor = TakeMember(root, "post_processor");
  definition.decoder = TakeMember(root, "decoder");
  definition.added_tokens = TakeMember(root, "added_tokens");
  definition.truncation = TakeMember(root, "truncation");
  definition.padding = TakeMember(root, "padding");
  return definition;
}

TokenizerDefinition ReadByteLevelBpe(std::string_view vocab_json, std::string_view merges_text,
                                     std::string_view added_tokens_json) {
  TokenizerDefinition definition;
  definition.vocab = ReadTokenIds(vocab_json, "vocab.json");

  // Lines are counted from one, with blank and header lines included, so the number in an error
  // matches the file.
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < merges_text.size()) {
    size_t end = merges_text.find('\n', pos);
    if (end == std::string_view::npos) end = merges_text.size();
    std::string_view line = merges_text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.substr(0, 8) == "#version") continue;
    std::pair<std::string, std::string> rule;
    if (!SplitMergeRule(line, rule)) {
      throw std::runtime_error("merges.txt line " + std::to_string(line_number) +
                               " is not two tokens");
    }
    definition.merges.push_back(std::move(rule));
  }

  definition.added_tokens = Json::array();
  for (auto& [token, id] : ReadTokenIds(added_tokens_json, "added_tokens.json")) {
    // Every added token is marked special, because added_tokens.json carries only contents and
    // ids.
    definition.added_tokens.push_back({{"id", id}, {"content", token}, {"special", true}});
  }
  // GPT-2's layout: its word-splitting expression, then bytes as the BPE alphabet.
  const Json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
  definition.pre_tokenizer = byte_level;
  definition.decoder = byte_level;
  // Only the type is set here, because the vocabulary and merges already sit in definition's
  // lists.
  definition.model = {{"type", "BPE"}};
  return definition;
}

}  // namespace tokenizers::engine
