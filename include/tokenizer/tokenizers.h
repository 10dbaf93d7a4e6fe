// The interface every tokenizer implementation offers the facade (torv_components::Tokenizer),
// and the factories that load one from the bytes of its files.
//
// Threads: implementations are immutable after loading; every operation may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // 0 with the ids of the text, without the model's special tokens around it; -1, after one
  // error line, when the text cannot be encoded (a pre-tokenization expression that gives up on
  // it), with ids empty. Text that is not valid UTF-8 is repaired first (each ill-formed subpart
  // becomes U+FFFD).
  virtual int32_t Encode(const std::string& text, std::vector<int32_t>& ids) const = 0;
  // The ids of the text; empty when it cannot be encoded.
  std::vector<int32_t> Encode(const std::string& text) const;
  // One id list per text; this base version encodes the texts one after the other.
  virtual std::vector<std::vector<int32_t>> EncodeBatch(
      const std::vector<std::string>& texts) const;
  // Text of the ids, special tokens included. Ids no token has are left out, with an error line.
  virtual std::string Decode(const std::vector<int32_t>& ids) const = 0;
  virtual size_t GetVocabSize() const = 0;
  // Empty when no token has the id.
  virtual std::string IdToToken(int32_t id) const = 0;
  // -1 when the text is no token.
  virtual int32_t TokenToId(const std::string& text) const = 0;

  // Each returns null, after one error line saying why, when the bytes do not make a tokenizer.
  static std::unique_ptr<Tokenizer> FromBlobJSON(const std::string& json_text);
  static std::unique_ptr<Tokenizer> FromBlobByteLevelBPE(const std::string& vocab_text,
                                                         const std::string& merges_text,
                                                         const std::string& added_tokens_text);
  static std::unique_ptr<Tokenizer> FromBlobSentencePiece(const std::string& model_bytes);
};

}  // namespace tokenizers
