#include "bundle/tokenizer_source.h"

#include "bundle/engine_messages.h"
#include "common/regular_file.h"
#include "tokenizer/tokenizers.h"

namespace torv::pack {
namespace {

// Real tokenizer.json files reach about 35 MB (Gemma's; Qwen's is 11 MB), and their configuration
// files stay under a megabyte, chat templates included. The definition is held as a tree while
// tokens are added, so its size bounds the memory taken.
constexpr uint64_t kMaxDefinitionBytes = uint64_t{128} << 20;
constexpr uint64_t kMaxConfigBytes = uint64_t{16} << 20;

}  // namespace

BundleStatus ReadTokenizerSource(const std::string& dir, TokenizerSource* out, std::string* error) {
  out->json_path = dir + "/" + kTokenizerJson;
  out->config_path = dir + "/" + kTokenizerConfig;
  std::string failure;
  if (!common::ReadRegularFile(out->json_path, out->definition, failure, kMaxDefinitionBytes) ||
      !common::ReadRegularFile(out->config_path, out->config, failure, kMaxConfigBytes)) {
    *error =
        "the tokenizer directory needs tokenizer.json and tokenizer_config.json (the "
        "engine reads both): " +
        failure;
    return BundleStatus::kFailed;
  }
  return BundleStatus::kOk;
}

std::unique_ptr<tokenizers::Tokenizer> LoadEngineTokenizer(const std::string& definition,
                                                           const std::string& path,
                                                           std::string* error) {
  EngineMessages messages;
  std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      tokenizers::Tokenizer::FromBlobJSON(definition);
  if (tokenizer == nullptr) {
    *error = "the engine cannot load " + path + ": " + messages.FirstError("no reason given");
  }
  return tokenizer;
}

std::string IdList(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return "[" + text + "]";
}

}  // namespace torv::pack
