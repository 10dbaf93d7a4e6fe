/*
 * Adapts the JSON engine, which reports errors by throwing, to the Tokenizer interface. Encode,
 * EncodeBatch, Decode and IdToToken go through Guarded, which logs the error and returns a fixed
 * failure value. Load reads the definition and builds the engine and adapter inside one guard, so
 * the factories return null on malformed input. Special tokens are never added on encode and never
 * skipped on decode.
 */
#include "tokenizer/json_tokenizer.h"

#include <exception>

#include "tokenizer/engine/definition.h"
#include "tokenizer/log.h"

namespace tokenizers {
namespace {

TORV_LOG_FILE_INIT();

// The engine reports malformed input and resource failures by raising; here that becomes one
// error line and the failed result, so nothing escapes towards the C interface.
template <typename Result, typename Call>
Result Guarded(const char* operation, Call&& call, Result failed = Result()) noexcept {
  try {
    // The call's result converts to Result.
    return call();
  } catch (const std::exception& e) {
    TOKENIZER_LOG_ERROR("{} failed: {}", operation, e.what());
  } catch (...) {
    TOKENIZER_LOG_ERROR("{} failed", operation);
  }
  // This return is reached only after a catch.
  return failed;
}

template <typename Read>
std::unique_ptr<Tokenizer> Load(const char* what, Read&& read) noexcept {
  return Guarded<std::unique_ptr<Tokenizer>>(what, [&]() -> std::unique_ptr<Tokenizer> {
    // read() runs inside the guard, so parse errors are caught here too.
    return std::make_unique<JsonTokenizer>(std::make_unique<engine::TokenizerEngine>(read()));
  });
}

}  // namespace

JsonTokenizer::JsonTokenizer(std::unique_ptr<engine::TokenizerEngine> engine)
    : engine_(std::move(engine)) {}

int32_t JsonTokenizer::Encode(const std::string& text, std::vector<int32_t>& ids) const {
  // ids is cleared first, so a failed encode leaves it empty.
  ids.clear();
  return Guarded<int32_t>(
      "Encode",
      [&] {
        // Passing false means the post-processor adds no special tokens.
        ids = engine_->Encode(text, false);
        return 0;
      },
      -1);
}

std::vector<std::vector<int32_t>> JsonTokenizer::EncodeBatch(
    const std::vector<std::string>& texts) const {
  // A failure gives an empty outer vector.
  return Guarded<std::vector<std::vector<int32_t>>>(
      "EncodeBatch", [&] { return engine_->EncodeBatch(texts, false); });
}

std::string JsonTokenizer::Decode(const std::vector<int32_t>& ids) const {
  return Guarded<std::string>("Decode", [&] {
    size_t unknown = 0;
    // Passing false keeps special tokens; unknown ids are dropped and counted.
    std::string text = engine_->Decode(ids, false, &unknown);
    if (unknown > 0) {
      TOKENIZER_LOG_ERROR("Decode: {} of {} ids are not in the vocabulary", unknown, ids.size());
    }
    return text;
  });
}

size_t JsonTokenizer::GetVocabSize() const { return engine_->GetVocabSize(); }

std::string JsonTokenizer::IdToToken(int32_t id) const {
  return Guarded<std::string>("IdToToken", [&] { return engine_->IdToToken(id); });
}

// No guard is used; the engine's answer is returned directly.
int32_t JsonTokenizer::TokenToId(const std::string& text) const { return engine_->TokenToId(text); }

std::unique_ptr<Tokenizer> Tokenizer::FromBlobJSON(const std::string& json_text) {
  return Load("Loading tokenizer.json", [&] { return engine::ReadTokenizerJson(json_text); });
}

std::unique_ptr<Tokenizer> Tokenizer::FromBlobByteLevelBPE(const std::string& vocab_text,
                                                           const std::string& merges_text,
                                                           const std::string& added_tokens_text) {
  return Load("Loading the byte-level BPE files",
              [&] { return engine::ReadByteLevelBpe(vocab_text, merges_text, added_tokens_text); });
}

}  // namespace tokenizers
