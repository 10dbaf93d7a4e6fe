// libFuzzer target for the tokenizer road of torv-pack's InternVL bundle: the image tokens added
// to a tokenizer.json from outside, and the result loaded and checked with the engine's
// tokenizer. An input is a tokenizer.json and, after a zero byte (which JSON text never holds), a
// tokenizer_config.json (a plain one when absent); both are written into a directory as a
// tokenizer directory holds them. Whatever the bytes, the bundle must refuse them with a reason
// or give a definition that holds the three image tokens as added tokens of the ids it reports,
// each below the id count it reports, without a crash, a hang or a sanitizer report.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle/bundle_tokenizer.h"
#include "bundle/internvl_layout.h"
#include "bundle_tokenizer_input.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// The id of the last added token of this text in the definition, or -1.
int64_t AddedId(const nlohmann::json& definition, const char* text) {
  int64_t id = -1;
  for (const nlohmann::json& token : definition.at("added_tokens")) {
    if (token.at("content") == text) id = token.at("id").get<int64_t>();
  }
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace iv = torv::pack::internvl;
  torv::pack::BundleTokenizer tokenizer;
  std::string error;
  const torv::pack::BundleStatus status = torv::pack::PrepareBundleTokenizer(
      torv::fuzz::WriteTokenizerDirectory(data, size), &tokenizer, &error);
  if (status != torv::pack::BundleStatus::kOk) {
    Check(!error.empty());
    return 0;
  }
  const nlohmann::json definition = nlohmann::json::parse(tokenizer.tokenizer_json);
  const torv::pack::ImageTokenIds& ids = tokenizer.ids;
  Check(AddedId(definition, iv::kImgStartToken) == ids.start);
  Check(AddedId(definition, iv::kImgEndToken) == ids.end);
  Check(AddedId(definition, iv::kImgContextToken) == ids.context);
  for (const int32_t id : {ids.start, ids.end, ids.context}) {
    Check(id >= 0 && id < tokenizer.id_count);
  }
  Check(ids.start != ids.context && ids.end != ids.context);
  Check(tokenizer.image_block_tokens >= iv::kImageRows + 2);
  return 0;
}
