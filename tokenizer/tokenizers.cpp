/*
 * Default forms built on the virtual two-argument Encode. The status is discarded, so a failure
 * shows only through the ids that override left; EncodeBatch encodes each text in turn.
 */
#include "tokenizer/tokenizers.h"

namespace tokenizers {

std::vector<int32_t> Tokenizer::Encode(const std::string& text) const {
  std::vector<int32_t> ids;
  Encode(text, ids);
  return ids;
}

std::vector<std::vector<int32_t>> Tokenizer::EncodeBatch(
    const std::vector<std::string>& texts) const {
  std::vector<std::vector<int32_t>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(Encode(text));
  return out;
}

}  // namespace tokenizers
