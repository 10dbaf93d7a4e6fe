#include "bundle/bundle_tokenizer.h"

#include <algorithm>
#include <memory>

#include "bundle/engine_messages.h"
#include "bundle/internvl_layout.h"
#include "common/regular_file.h"
#include "tokenizer/tokenizers.h"
#include "torv_components/tokenizer.h"

namespace torv::pack {
namespace {

// Real tokenizer.json files reach about 35 MB (Gemma's; Qwen's is 11 MB), and their configuration
// files stay under a megabyte, chat templates included. The definition is held as a tree while the
// image tokens are added, so its size bounds the memory taken.
constexpr uint64_t kMaxDefinitionBytes = uint64_t{128} << 20;
constexpr uint64_t kMaxConfigBytes = uint64_t{16} << 20;

std::string IdList(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return "[" + text + "]";
}

BundleStatus Refuse(const std::string& text, std::string* error) {
  *error = text;
  return BundleStatus::kRefused;
}

// The image tokens each encode to their one id, and the image block of a picture to the start
// token, kImageRows context tokens and the end token, whatever the newline after it gives.
BundleStatus CheckImageTokens(const tokenizers::Tokenizer& tokenizer, const ImageTokenIds& ids,
                              int64_t* block_tokens, std::string* error) {
  const struct {
    const char* text;
    int32_t id;
  } tokens[] = {{internvl::kImgStartToken, ids.start},
                {internvl::kImgEndToken, ids.end},
                {internvl::kImgContextToken, ids.context}};
  for (const auto& t : tokens) {
    const std::vector<int32_t> encoded = tokenizer.Encode(t.text);
    if (encoded != std::vector<int32_t>{t.id}) {
      return Refuse(std::string("the image token '") + t.text + "' encodes to " + IdList(encoded) +
                        ", not to its one id " + std::to_string(t.id),
                    error);
    }
  }
  std::string block = internvl::kImgStartToken;
  for (int64_t i = 0; i < internvl::kImageRows; ++i) block += internvl::kImgContextToken;
  block += std::string(internvl::kImgEndToken) + "\n";
  const std::vector<int32_t> encoded = tokenizer.Encode(block);
  std::vector<int32_t> expected = {ids.start};
  expected.insert(expected.end(), internvl::kImageRows, ids.context);
  expected.push_back(ids.end);
  if (encoded.size() < expected.size() ||
      !std::equal(expected.begin(), expected.end(), encoded.begin())) {
    return Refuse("the image block of " + std::to_string(internvl::kImageRows) + " '" +
                      internvl::kImgContextToken + "' between '" + internvl::kImgStartToken +
                      "' and '" + internvl::kImgEndToken + "' encodes to " +
                      std::to_string(encoded.size()) + " ids with " +
                      std::to_string(std::count(encoded.begin(), encoded.end(), ids.context)) +
                      " of the context token's id " + std::to_string(ids.context) +
                      ": the engine merges the vision rows at exactly " +
                      std::to_string(internvl::kImageRows) + " of them in a row",
                  error);
  }
  *block_tokens = static_cast<int64_t>(encoded.size());
  return BundleStatus::kOk;
}

}  // namespace

BundleStatus PrepareBundleTokenizer(const std::string& dir, BundleTokenizer* out,
                                    std::string* error) {
  const std::string json_path = dir + "/" + internvl::kTokenizerJson;
  const std::string config_path = dir + "/" + internvl::kTokenizerConfig;
  std::string definition;
  std::string failure;
  if (!common::ReadRegularFile(json_path, definition, failure, kMaxDefinitionBytes) ||
      !common::ReadRegularFile(config_path, out->tokenizer_config, failure, kMaxConfigBytes)) {
    *error =
        "the tokenizer directory needs tokenizer.json and tokenizer_config.json (the "
        "engine reads both): " +
        failure;
    return BundleStatus::kFailed;
  }
  ImageTokenResult result;
  const BundleStatus added = AddImageTokens(definition, &result, &failure);
  if (added != BundleStatus::kOk) {
    *error = json_path + ": " + failure;
    return added;
  }
  EngineMessages messages;
  const std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      tokenizers::Tokenizer::FromBlobJSON(result.tokenizer_json);
  if (tokenizer == nullptr) {
    *error = "the engine cannot load " + json_path + ": " + messages.FirstError("no reason given");
    return BundleStatus::kFailed;
  }
  std::string eos;
  if (!torv_components::GetEosToken(config_path, eos)) {
    *error = "the engine cannot read the end-of-sequence token of " + config_path + ": " +
             messages.FirstError("eos_token is neither a text nor an object with a text content");
    return BundleStatus::kFailed;
  }
  if (!eos.empty() && tokenizer->TokenToId(eos) < 0) {
    return Refuse("the end-of-sequence token '" + eos + "' of " + config_path +
                      " is no token of its tokenizer.json: answers would never end",
                  error);
  }
  const BundleStatus status =
      CheckImageTokens(*tokenizer, result.ids, &out->image_block_tokens, error);
  if (status != BundleStatus::kOk) return status;
  out->tokenizer_json = std::move(result.tokenizer_json);
  out->ids = result.ids;
  out->id_count = result.id_count;
  out->added = std::move(result.added);
  return BundleStatus::kOk;
}

}  // namespace torv::pack
