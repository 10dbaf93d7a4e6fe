#include "tokenizer/sentencepiece_tokenizer.h"

#include <sentencepiece_processor.h>

#include "tokenizer/engine/utf8.h"
#include "tokenizer/log.h"

namespace tokenizers {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(
    std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
    : processor_(std::move(processor)) {}

SentencePieceTokenizer::~SentencePieceTokenizer() = default;

int32_t SentencePieceTokenizer::Encode(const std::string& text, std::vector<int32_t>& ids) const {
  ids.clear();
  std::vector<int> pieces;
  // Repaired here so that ill-formed input encodes as it does with the JSON engine.
  const auto status = engine::IsValidUtf8(text)
                          ? processor_->Encode(text, &pieces)
                          : processor_->Encode(engine::ToValidUtf8(text), &pieces);
  if (!status.ok()) {
    TOKENIZER_LOG_ERROR("Encode failed: {}", status.ToString());
    return -1;
  }
  ids.assign(pieces.begin(), pieces.end());
  return 0;
}

std::string SentencePieceTokenizer::Decode(const std::vector<int32_t>& ids) const {
  // The library refuses the whole list for one bad id; leave bad ids out instead, as the JSON
  // engine does.
  const int size = processor_->GetPieceSize();
  std::vector<int> known;
  known.reserve(ids.size());
  for (int32_t id : ids) {
    if (id >= 0 && id < size) known.push_back(id);
  }
  if (known.size() != ids.size()) {
    TOKENIZER_LOG_ERROR("Decode: {} of {} ids are not in the vocabulary", ids.size() - known.size(),
                        ids.size());
  }
  std::string text;
  const auto status = processor_->Decode(known, &text);
  if (!status.ok()) {
    TOKENIZER_LOG_ERROR("Decode failed: {}", status.ToString());
    return {};
  }
  return text;
}

size_t SentencePieceTokenizer::GetVocabSize() const {
  return static_cast<size_t>(processor_->GetPieceSize());
}

std::string SentencePieceTokenizer::IdToToken(int32_t id) const {
  if (id < 0 || id >= processor_->GetPieceSize()) return {};
  return processor_->IdToPiece(id);
}

int32_t SentencePieceTokenizer::TokenToId(const std::string& text) const {
  // The library answers the unknown piece's id for any text it does not know; that would make
  // an end-of-sequence text missing from the model match every unknown token.
  const int id = processor_->PieceToId(text);
  if (id < 0 || processor_->IdToPiece(id) != text) return -1;
  return id;
}

std::unique_ptr<Tokenizer> Tokenizer::FromBlobSentencePiece(const std::string& model_bytes) {
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const auto status = processor->LoadFromSerializedProto(model_bytes);
  if (!status.ok()) {
    TOKENIZER_LOG_ERROR("Loading tokenizer.model failed: {}", status.ToString());
    return nullptr;
  }
  if (processor->GetPieceSize() <= 0) {
    TOKENIZER_LOG_ERROR(
        "Loading tokenizer.model failed: the model has no pieces: size > 0 does not hold");
    return nullptr;
  }
  return std::make_unique<SentencePieceTokenizer>(std::move(processor));
}

}  // namespace tokenizers
