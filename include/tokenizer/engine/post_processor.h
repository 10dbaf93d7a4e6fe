// Post-processors of tokenizer definitions, which add a model's special tokens around an encoded
// text when the caller asks for them: TemplateProcessing (single-text template), ByteLevel
// (which changes no id) and Sequence.
//
// Threads: immutable after construction; Process may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace tokenizers::engine {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens to the ids of one encoded text.
  virtual void Process(std::vector<int32_t>& ids) const = 0;
};

// Null for a JSON null. Throws std::runtime_error naming an unsupported or malformed one.
std::unique_ptr<PostProcessor> MakePostProcessor(const nlohmann::json& config);

}  // namespace tokenizers::engine
