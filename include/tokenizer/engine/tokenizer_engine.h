// The JSON tokenizer engine: builds a tokenizer from a Hugging Face tokenizer.json (or from the
// files of a GPT-2 style byte-level BPE) and encodes and decodes with it.
//
// Encoding runs the pipeline of the reference implementation: added tokens are found in the raw
// text; the rest is normalised, added tokens of the normalised kind are found in it, the
// remaining runs are pre-tokenized into pieces and each piece goes through the BPE model; the
// post-processor adds special tokens on request. Text that is not valid UTF-8 is repaired first
// (each ill-formed subpart becomes U+FFFD), as the reference libraries do when they receive bytes.
// Decoding maps ids to token texts (added tokens first) and runs the decoder.
//
// Threads: immutable after construction except the BPE model's lock-guarded cache, so every
// operation may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/engine/added_vocabulary.h"
#include "tokenizer/engine/bpe_model.h"
#include "tokenizer/engine/decoder.h"
#include "tokenizer/engine/definition.h"
#include "tokenizer/engine/normalizer.h"
#include "tokenizer/engine/post_processor.h"
#include "tokenizer/engine/pre_tokenizer.h"

namespace tokenizers::engine {

class TokenizerEngine {
 public:
  // Throws std::runtime_error naming what is malformed or unsupported in the definition.
  explicit TokenizerEngine(TokenizerDefinition definition);

  std::vector<int32_t> Encode(std::string_view text, bool add_special_tokens) const;
  std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts,
                                                bool add_special_tokens) const;
  // Ids no token has are left out; they are counted in *unknown_ids when it is given.
  std::string Decode(const std::vector<int32_t>& ids, bool skip_special_tokens,
                     size_t* unknown_ids = nullptr) const;

  // Distinct token texts of the model vocabulary and the added tokens together.
  size_t GetVocabSize() const { return vocab_size_; }
  // Empty when no token has the id.
  std::string IdToToken(int32_t id) const;
  // -1 when the text is no token.
  int32_t TokenToId(std::string_view token) const;

 private:
  std::optional<std::string_view> TokenText(int32_t id) const;
  void EncodeRun(std::string_view text, std::vector<int32_t>& ids) const;

  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<BpeModel> model_;
  std::unique_ptr<PostProcessor> post_processor_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<AddedVocabulary> added_;
  size_t vocab_size_ = 0;
};

}  // namespace tokenizers::engine
