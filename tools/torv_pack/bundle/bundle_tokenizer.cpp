/*
 * Builds a bundle's tokenizer from a source directory. It reads the source, adds InternVL's three
 * image tokens to its tokenizer.json definition, loads the result with the engine's own tokenizer
 * and checks it the way the engine will use it. PrepareBundleTokenizer moves results into *out
 * only after every check has passed.
 */
#include "bundle/bundle_tokenizer.h"

#include <algorithm>
#include <memory>

#include "bundle/added_tokens.h"
#include "bundle/engine_messages.h"
#include "bundle/internvl_layout.h"
#include "bundle/tokenizer_source.h"
#include "tokenizer/tokenizers.h"
#include "torv_components/tokenizer.h"

namespace torv::pack {
namespace {

// The image tokens each encode to their one id, and the image block of a picture to the start
// token, kImageRows context tokens and the end token, whatever the newline after it gives.
BundleStatus CheckImageTokens(const tokenizers::Tokenizer& tokenizer, const ImageTokenIds& ids,
                              int64_t* block_tokens, std::string* error) {
  // Each of the three image tokens is paired with the id the added-tokens step gave it, and each
  // must encode alone to exactly that id.
  const struct {
    const char* text;
    int32_t id;
  } tokens[] = {{internvl::kImgStartToken, ids.start},
                {internvl::kImgEndToken, ids.end},
                {internvl::kImgContextToken, ids.context}};
  for (const auto& t : tokens) {
    const std::vector<int32_t> encoded = tokenizer.Encode(t.text);
    // Comparing whole vectors also refuses an empty encoding, a token split into pieces, or extra
    // ids around it.
    if (encoded != std::vector<int32_t>{t.id}) {
      return Refuse(std::string("the image token '") + t.text + "' encodes to " + IdList(encoded) +
                        ", not to its one id " + std::to_string(t.id),
                    error);
    }
  }
  // The block is built as a prompt holds it, so with kImageRows = 256 there are 258 marker tokens
  // before the newline.
  std::string block = internvl::kImgStartToken;
  for (int64_t i = 0; i < internvl::kImageRows; ++i) block += internvl::kImgContextToken;
  block += std::string(internvl::kImgEndToken) + "\n";
  const std::vector<int32_t> encoded = tokenizer.Encode(block);
  // The expected ids leave the newline out, so only the first kImageRows + 2 ids must match, and
  // whatever the newline encodes to after them is not checked.
  std::vector<int32_t> expected = {ids.start};
  expected.insert(expected.end(), internvl::kImageRows, ids.context);
  expected.push_back(ids.end);
  // The size test comes first so that std::equal never reads past the end of encoded.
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
  // *block_tokens counts every id of the block, including the newline's, and the bundle later
  // checks the cache size against that count.
  return BundleStatus::kOk;
}

}  // namespace

BundleStatus PrepareBundleTokenizer(const std::string& dir, BundleTokenizer* out,
                                    std::string* error) {
  TokenizerSource source;
  BundleStatus status = ReadTokenizerSource(dir, &source, error);
  if (status != BundleStatus::kOk) return status;
  AddedTokens result;
  std::string failure;
  // The failure text goes to a local string so the tokenizer.json path can be put in front of it;
  // the tokens are listed as start, end, context, the order in which result.ids is read below.
  status = AddWantedTokens(
      source.definition,
      {{internvl::kImgStartToken}, {internvl::kImgEndToken}, {internvl::kImgContextToken}},
      {"image token", "the engine tells the image's rows by that id"}, &result, &failure);
  if (status != BundleStatus::kOk) {
    *error = source.json_path + ": " + failure;
    return status;
  }
  const ImageTokenIds ids = {result.ids[0], result.ids[1], result.ids[2]};
  // Loading the modified definition with the engine's tokenizer makes the checks below see the ids
  // the engine will see.
  const std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      LoadEngineTokenizer(result.tokenizer_json, source.json_path, error);
  if (tokenizer == nullptr) return BundleStatus::kFailed;
  std::string eos;
  // It is constructed before the config is read, so the engine's first logged error replaces the
  // fallback text.
  EngineMessages messages;
  if (!torv_components::GetEosToken(source.config_path, eos)) {
    *error = "the engine cannot read the end-of-sequence token of " + source.config_path + ": " +
             messages.FirstError("eos_token is neither a text nor an object with a text content");
    return BundleStatus::kFailed;
  }
  // An empty eos token is not checked; a non-empty one must be found in the tokenizer, and a
  // negative id means it is not.
  if (!eos.empty() && tokenizer->TokenToId(eos) < 0) {
    return Refuse("the end-of-sequence token '" + eos + "' of " + source.config_path +
                      " is no token of its tokenizer.json: answers would never end",
                  error);
  }
  status = CheckImageTokens(*tokenizer, ids, &out->image_block_tokens, error);
  if (status != BundleStatus::kOk) return status;
  // The remaining fields are moved in only now, so a refused or failed call leaves them as they
  // were.
  out->tokenizer_json = std::move(result.tokenizer_json);
  out->tokenizer_config = std::move(source.config);
  out->ids = ids;
  out->id_count = result.id_count;
  out->added = std::move(result.added);
  return BundleStatus::kOk;
}

}  // namespace torv::pack
