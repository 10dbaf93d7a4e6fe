// The "pattern" of Split pre-tokenizers and of Replace normalizers and decoders: either a literal
// text or a regular expression.
//
// Threads: immutable after construction; usable from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/regex.h"

namespace tokenizers::engine {

class Pattern {
 public:
  // Throws std::runtime_error for an empty literal or a regular expression that does not compile.
  explicit Pattern(const PatternField& field);

  // Appends the non-overlapping matches in text, left to right.
  void FindAll(std::string_view text, std::vector<Span>& matches) const;

  // Replaces every match in text by content.
  void ReplaceAll(std::string& text, std::string_view content) const;

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
};

}  // namespace tokenizers::engine
