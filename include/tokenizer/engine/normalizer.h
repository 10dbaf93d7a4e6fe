// Normalizers of tokenizer definitions: Unicode normal forms (NFC, NFD, NFKC, NFKD), Prepend,
// Replace and Sequence, with the semantics of Hugging Face tokenizers.
//
// Threads: immutable after construction; Normalize may run on several threads at once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tokenizers::engine {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites text (valid UTF-8) in place.
  virtual void Normalize(std::string& text) const = 0;
};

// Null for a JSON null. Throws std::runtime_error naming an unsupported or malformed normalizer.
std::unique_ptr<Normalizer> MakeNormalizer(const nlohmann::json& config);

}  // namespace tokenizers::engine
