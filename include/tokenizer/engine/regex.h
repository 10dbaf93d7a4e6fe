// Regular expressions of tokenizer definitions, run by Oniguruma with the syntax and matching
// rules Hugging Face tokenizers use (Unicode classes, look-ahead, inline case-insensitive groups).
//
// Threads: a compiled Regex is immutable; FindAll may run on several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct re_pattern_buffer;

namespace tokenizers::engine {

using Span = std::pair<size_t, size_t>;  // [begin, end) in bytes

class Regex {
 public:
  // Throws std::runtime_error naming the pattern when Oniguruma refuses it.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Appends the non-overlapping matches in text, left to right. An empty match right where the
  // previous match ended is skipped, so the scan always moves on. Throws std::runtime_error when
  // Oniguruma gives up on the text (its backtracking limit).
  void FindAll(std::string_view text, std::vector<Span>& matches) const;

 private:
  re_pattern_buffer* regex_ = nullptr;
  std::string pattern_;
};

}  // namespace tokenizers::engine
