/*
 * Builds a Tokenizer from a model directory and wraps the library tokenizer it loads. Creation
 * first needs the end-of-sequence text from tokenizer_config.json, then loads from tokenizer.json,
 * else tokenizer.model, else vocab.json with merges.txt and added_tokens.json. It also records a
 * post-processing type that Decode(id) consults later; for tokenizer.json that type comes from a
 * streaming scan of the same bytes the library then parses. Failures are logged and give null or
 * false.
 */
#include "torv_components/tokenizer.h"

#include <exception>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "tokenizer";

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What GetPostprocType needs of a tokenizer.json, gathered while the file is parsed instead of
// from a tree of it: the file can be 10 MB of vocabulary, and this runs on every model start.
// Later duplicate members win, as they do in a parsed tree.
class PostprocScanner final : public common::JsonSax {
 public:
  bool root_is_null() const { return root_ == Root::kNull; }
  bool root_is_empty_container() const {
    return (root_ == Root::kObject || root_ == Root::kArray) && root_members_ == 0;
  }
  bool root_is_object() const { return root_ == Root::kObject; }
  bool model_is_object() const { return model_is_object_; }
  bool byte_fallback() const { return byte_fallback_; }

  bool null() override { return Scalar(Root::kNull, false); }
  bool boolean(bool value) override { return Scalar(Root::kOther, value); }
  bool number_integer(number_integer_t) override { return Scalar(Root::kOther, false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Root::kOther, false); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(Root::kOther, false);
  }
  bool string(string_t&) override { return Scalar(Root::kOther, false); }
  bool binary(binary_t&) override { return Scalar(Root::kOther, false); }

  bool start_object(std::size_t) override { return Open(Root::kObject); }
  bool start_array(std::size_t) override { return Open(Root::kArray); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& key) override {
    // Keys arrive just before their values, so these hold the key of the value about to start at
    // depth 1, and at depth 2 inside model.
    if (depth_ == 1) top_key_ = key;
    if (depth_ == 2 && in_model_) model_key_ = key;
    return true;
  }

  // Returning false stops the parse at the first syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Root { kNone, kNull, kObject, kArray, kOther };

  bool AtModel() const { return depth_ == 1 && root_ == Root::kObject && top_key_ == "model"; }
  bool AtByteFallback() const { return depth_ == 2 && in_model_ && model_key_ == "byte_fallback"; }

  // A value starts: note what it means at the place it starts.
  void Begin(bool is_object, bool is_true) {
    // Each value that starts at depth 1 is one member of the root object or array.
    if (depth_ == 1) ++root_members_;
    // Every "model" value restarts the model state, so a later duplicate overrides an earlier one;
    // a non-object model leaves in_model_ off and byte_fallback false.
    if (AtModel()) {
      model_is_object_ = is_object;
      byte_fallback_ = false;
      in_model_ = is_object;
    }
    // Only a boolean true counts; a string or number there leaves byte_fallback false.
    if (AtByteFallback()) byte_fallback_ = is_true;
  }

  bool Scalar(Root kind, bool is_true) {
    if (depth_ == 0) root_ = kind;
    Begin(false, is_true);
    return true;
  }

  bool Open(Root kind) {
    if (depth_ == 0) root_ = kind;
    Begin(kind == Root::kObject, false);
    // Begin runs before the depth rises, so a container is judged at the depth where it appears,
    // as a scalar is.
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    // Returning to depth 1 means a top-level value has closed; once model closes, later depth-2
    // keys no longer count.
    if (depth_ == 1) in_model_ = false;
    return true;
  }

  Root root_ = Root::kNone;
  size_t root_members_ = 0;
  int depth_ = 0;
  std::string top_key_;
  std::string model_key_;
  bool in_model_ = false;
  bool model_is_object_ = false;
  bool byte_fallback_ = false;
};

// The whole file; false after the error lines when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::string error;
  if (common::ReadRegularFile(path, bytes, error)) return true;
  TORV_LOG_ERROR(kTag, "{}", error);
  TORV_LOG_ERROR(kTag, "Read file failed: {} !!!", path);
  return false;
}

void LogNotJson(const std::string& path, const std::string& error) {
  TORV_LOG_ERROR(kTag, "Config file '{}' is not valid JSON: {}", path, error);
}

void LogEmpty(const std::string& path) {
  TORV_LOG_ERROR(kTag, "Parse config file failed: '{}' !!!", path);
}

// GetPostprocType on the text of the file at path.
bool PostprocTypeOf(const std::string& text, const std::string& path, std::string& type) {
  PostprocScanner scanner;
  std::string error;
  if (!common::SaxParse(text, scanner, error)) {
    LogNotJson(path, error);
    return false;
  }
  if (scanner.root_is_null() || scanner.root_is_empty_container()) {
    LogEmpty(path);
    return false;
  }
  // A model object without byte_fallback set to true leaves type as the caller passed it.
  if (scanner.root_is_object() && scanner.model_is_object()) {
    if (scanner.byte_fallback()) type = "byte_fallback";
    return true;
  }
  // Any other shape, such as a root array or a missing or non-object model, counts as byte-level.
  type = "byte_level";
  return true;
}

// Something is at the path; its kind does not matter.
bool Exists(const fs::path& path) {
  std::error_code error;
  // With an error_code the check does not throw; a path that cannot be checked counts as absent.
  return fs::exists(path, error);
}

std::unique_ptr<Tokenizer> Loaded(std::unique_ptr<tokenizers::Tokenizer> implementation,
                                  const fs::path& source, const std::string& eos_text,
                                  const std::string& type) {
  if (!implementation) {
    TORV_LOG_ERROR(kTag, "Load tokenizer from {} failed", source.string());
    return nullptr;
  }
  return std::make_unique<Tokenizer>(std::move(implementation), eos_text, type);
}

std::unique_ptr<Tokenizer> CreateFrom(const std::string& path) {
  // Only a note on stderr; the search goes on and fails later if no source is found.
  if (!Exists(path)) std::cerr << "Cannot find tokenizer via path: " << path;
  std::error_code error;
  // A file path works as well: its directory is searched, so a path to tokenizer.json and one to
  // its folder load alike.
  const fs::path dir =
      fs::is_directory(path, error) ? fs::path(path) : fs::path(path).parent_path();
  const fs::path json = dir / "tokenizer.json";
  const fs::path config = dir / "tokenizer_config.json";
  const fs::path model = dir / "tokenizer.model";
  const fs::path vocab = dir / "vocab.json";
  const fs::path merges = dir / "merges.txt";
  const fs::path added_tokens = dir / "added_tokens.json";

  std::string eos_text;
  // The end token is read before any loading, so an unreadable or malformed tokenizer_config.json
  // stops creation even when tokenizer files exist.
  if (!GetEosToken(config.string(), eos_text)) {
    TORV_LOG_ERROR(kTag, "Get EosToken Failed, please check tokenizer_config.json");
    return nullptr;
  }
  // Sources are tried in a fixed order, and the first one present is used, with no fallback to the
  // next if it fails to load.
  if (Exists(json)) {
    // Read once: the type and the tokenizer come from the same bytes.
    std::string text;
    std::string type;
    if (!ReadWholeFile(json.string(), text) || !PostprocTypeOf(text, json.string(), type)) {
      TORV_LOG_ERROR(kTag, "Get PostprocType Failed, please check tokenizer.json");
      return nullptr;
    }
    TORV_LOG_DEBUG(kTag, "token_postproc_method {}", type);
    return Loaded(tokenizers::Tokenizer::FromBlobJSON(text), json, eos_text, type);
  }
  if (Exists(model)) {
    // A SentencePiece model always takes the byte_fallback type, without a scan.
    return Loaded(tokenizers::Tokenizer::FromBlobSentencePiece(LoadBytesFromFile(model.string())),
                  model, eos_text, "byte_fallback");
  }
  if (Exists(vocab) && Exists(merges) && Exists(added_tokens)) {
    return Loaded(tokenizers::Tokenizer::FromBlobByteLevelBPE(
                      LoadBytesFromFile(vocab.string()), LoadBytesFromFile(merges.string()),
                      LoadBytesFromFile(added_tokens.string())),
                  dir, eos_text, "byte_level");
  }
  TORV_LOG_ERROR(kTag, "Load tokenizer failed!!!");
  return nullptr;
}

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::Create(const std::string& path) {
  try {
    // Exceptions from the filesystem, JSON parsing or the library become a logged null result.
    return CreateFrom(path);
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "Create tokenizer from {} failed: {}", path, e.what());
  } catch (...) {
    TORV_LOG_ERROR(kTag, "Create tokenizer from {} failed", path);
  }
  return nullptr;
}

Tokenizer::Tokenizer(std::unique_ptr<tokenizers::Tokenizer> implementation,
                     const std::string& eos_text, const std::string& postproc_type)
    : postproc_type_(postproc_type), implementation_(std::move(implementation)) {
  // TokenToId asks implementation_, which is set by now; an empty eos_text gives -1 without a
  // warning.
  eos_id_ = TokenToId(eos_text);
  // Loaded all the same: the answers then end only at their length limit, as with no end token.
  if (!eos_text.empty() && eos_id_ < 0) {
    TORV_LOG_WARN(kTag, "end-of-sequence token '{}' is no token of the tokenizer", eos_text);
  }
}

int32_t Tokenizer::Encode(const std::string& text, std::vector<int32_t>& ids) const {
  return implementation_->Encode(text, ids);
}

std::vector<int32_t> Tokenizer::Encode(const std::string& text) const {
  return implementation_->Encode(text);
}

std::vector<std::vector<int32_t>> Tokenizer::EncodeBatch(
    const std::vector<std::string>& texts) const {
  return implementation_->EncodeBatch(texts);
}

std::string Tokenizer::Decode(const std::vector<int32_t>& ids) const {
  return implementation_->Decode(ids);
}

std::string Tokenizer::Decode(int32_t id) const {
  // byte_fallback tokens are shown from their raw token text, with the marker turned into spaces,
  // instead of through the library's decoder.
  if (postproc_type_ == "byte_fallback") return SpaceReplacerDecoder(IdToToken(id));
  return implementation_->Decode({id});
}

std::string Tokenizer::IdToToken(int32_t id) const { return implementation_->IdToToken(id); }

int32_t Tokenizer::TokenToId(const std::string& text) const {
  if (text.empty()) return -1;
  return implementation_->TokenToId(text);
}

bool GetPostprocType(const std::string& json_path, std::string& type) {
  std::string text;
  // Reads and scans the file on its own; CreateFrom calls PostprocTypeOf directly so the file is
  // read once.
  return ReadWholeFile(json_path, text) && PostprocTypeOf(text, json_path, type);
}

bool GetEosToken(const std::string& config_path, std::string& eos_text) {
  std::string text;
  if (!ReadWholeFile(config_path, text)) return false;
  Json config;
  std::string error;
  if (!common::ParseJson(text, config, error)) {
    LogNotJson(config_path, error);
    return false;
  }
  if (config.is_null() || ((config.is_object() || config.is_array()) && config.empty())) {
    LogEmpty(config_path);
    return false;
  }
  // A config that is not an object, or one without eos_token, succeeds with eos_text left as
  // passed.
  if (!config.is_object() || !config.contains("eos_token")) return true;
  const Json& eos = config["eos_token"];
  if (eos.is_string()) {
    eos_text = eos.get<std::string>();
    return true;
  }
  // The object form needs a string content: {"content": "x"} yields x.
  if (eos.is_object() && eos.contains("content") && eos["content"].is_string()) {
    eos_text = eos["content"].get<std::string>();
    return true;
  }
  // Any other eos_token shape, such as a number or null, fails.
  return false;
}

std::string LoadBytesFromFile(const std::string& path) {
  std::string bytes;
  // A read failure is logged and gives empty bytes, which the caller passes on.
  ReadWholeFile(path, bytes);
  return bytes;
}

std::string SpaceReplacerDecoder(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Checking i + 2 < size ensures three bytes remain for the marker; each marker becomes one
    // space and every other byte is copied through.
    if (i + 2 < text.size() && text.compare(i, 3, "\xE2\x96\x81") == 0) {
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace torv::torv_components
