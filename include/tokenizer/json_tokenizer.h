// A tokenizer defined by a Hugging Face tokenizer.json, or by the vocab.json, merges.txt and
// added_tokens.json of a byte-level BPE, run by the engine of tokenizer/engine.
//
// Threads: every operation may run on several threads at once (see TokenizerEngine).
#pragma once

#include <memory>

#include "tokenizer/engine/tokenizer_engine.h"
#include "tokenizer/tokenizers.h"

namespace tokenizers {

class JsonTokenizer final : public Tokenizer {
 public:
  explicit JsonTokenizer(std::unique_ptr<engine::TokenizerEngine> engine);

  using Tokenizer::Encode;
  int32_t Encode(const std::string& text, std::vector<int32_t>& ids) const override;
  std::vector<std::vector<int32_t>> EncodeBatch(
      const std::vector<std::string>& texts) const override;
  std::string Decode(const std::vector<int32_t>& ids) const override;
  size_t GetVocabSize() const override;
  std::string IdToToken(int32_t id) const override;
  int32_t TokenToId(const std::string& text) const override;

 private:
  std::unique_ptr<engine::TokenizerEngine> engine_;
};

}  // namespace tokenizers
