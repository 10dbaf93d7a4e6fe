// A tokenizer defined by a serialized SentencePiece model (tokenizer.model), run by
// libsentencepiece.
//
// Threads: the processor is only read after loading; every operation may run on several threads
// at once.
#pragma once

#include <memory>

#include "tokenizer/tokenizers.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tokenizers {

class SentencePieceTokenizer final : public Tokenizer {
 public:
  explicit SentencePieceTokenizer(std::unique_ptr<sentencepiece::SentencePieceProcessor> processor);
  ~SentencePieceTokenizer() override;

  using Tokenizer::Encode;
  int32_t Encode(const std::string& text, std::vector<int32_t>& ids) const override;
  std::string Decode(const std::vector<int32_t>& ids) const override;
  size_t GetVocabSize() const override;
  std::string IdToToken(int32_t id) const override;
  int32_t TokenToId(const std::string& text) const override;

 private:
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace tokenizers
