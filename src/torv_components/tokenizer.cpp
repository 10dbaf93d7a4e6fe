#include "torv_components/tokenizer.h"

#include <exception>
#include <filesystem>
#include <iostream>

#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "tokenizer";

namespace fs = std::filesystem;

// Something is at the path; its kind does not matter.
bool Exists(const fs::path& path) {
  std::error_code error;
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
  if (!Exists(path)) std::cerr << "Cannot find tokenizer via path: " << path;
  std::error_code error;
  const fs::path dir =
      fs::is_directory(path, error) ? fs::path(path) : fs::path(path).parent_path();
  const fs::path json = dir / "tokenizer.json";
  const fs::path config = dir / "tokenizer_config.json";
  const fs::path model = dir / "tokenizer.model";
  const fs::path vocab = dir / "vocab.json";
  const fs::path merges = dir / "merges.txt";
  const fs::path added_tokens = dir / "added_tokens.json";

  std::string eos_text;
  if (!GetEosToken(config.string(), eos_text)) {
    TORV_LOG_ERROR(kTag, "Get EosToken Failed, please check tokenizer_config.json");
    return nullptr;
  }
  if (Exists(json)) {
    std::string type;
    if (!GetPostprocType(json.string(), type)) {
      TORV_LOG_ERROR(kTag, "Get PostprocType Failed, please check tokenizer.json");
      return nullptr;
    }
    TORV_LOG_DEBUG(kTag, "token_postproc_method {}", type);
    return Loaded(tokenizers::Tokenizer::FromBlobJSON(LoadBytesFromFile(json.string())), json,
                  eos_text, type);
  }
  if (Exists(model)) {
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
  eos_id_ = TokenToId(eos_text);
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
  if (postproc_type_ == "byte_fallback") return SpaceReplacerDecoder(IdToToken(id));
  return implementation_->Decode({id});
}

std::string Tokenizer::IdToToken(int32_t id) const { return implementation_->IdToToken(id); }

int32_t Tokenizer::TokenToId(const std::string& text) const {
  if (text.empty()) return -1;
  return implementation_->TokenToId(text);
}

}  // namespace torv::torv_components
