// Decoders of tokenizer definitions: ByteLevel, Replace, ByteFallback, Fuse, Strip and Sequence,
// with the semantics of Hugging Face tokenizers. Each step rewrites the list of token texts; the
// decoded text is the concatenation of what the last step leaves.
//
// Threads: immutable after construction; Decode may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tokenizers::engine {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void Decode(std::vector<std::string>& tokens) const = 0;
};

// Null for a JSON null. Throws std::runtime_error naming an unsupported or malformed decoder.
std::unique_ptr<Decoder> MakeDecoder(const nlohmann::json& config);

}  // namespace tokenizers::engine
