/*
 * Finds literal or regular-expression matches in text and replaces them; literal patterns are
 * searched for directly, left to right.
 */
#include "tokenizer/engine/pattern.h"

#include <stdexcept>

namespace tokenizers::engine {

Pattern::Pattern(const PatternField& field) {
  // An empty literal would match at every position, so an empty pattern is never accepted.
  if (field.text.empty()) throw std::runtime_error("pattern is empty");
  if (field.is_regex) {
    regex_ = std::make_unique<Regex>(field.text);
  } else {
    literal_ = field.text;
  }
}

void Pattern::FindAll(std::string_view text, std::vector<Span>& matches) const {
  if (regex_) {
    regex_->FindAll(text, matches);
    return;
  }
  for (size_t pos = text.find(literal_); pos != std::string_view::npos;
       pos = text.find(literal_, pos + literal_.size())) {
    matches.emplace_back(pos, pos + literal_.size());
  }
}

void Pattern::ReplaceAll(std::string& text, std::string_view content) const {
  std::vector<Span> matches;
  FindAll(text, matches);
  if (matches.empty()) return;
  std::string out;
  out.reserve(text.size() + matches.size() * content.size());
  size_t pos = 0;
  for (const auto& [begin, end] : matches) {
    out.append(text, pos, begin - pos);
    out.append(content);
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

}  // namespace tokenizers::engine
