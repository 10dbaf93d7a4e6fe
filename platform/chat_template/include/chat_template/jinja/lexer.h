// Splits a template into tokens the way Jinja2 does with the settings Hugging Face uses:
// trim_blocks, lstrip_blocks, the -/+ whitespace markers, comments and raw blocks, newlines
// normalised to "\n" and one trailing newline dropped.
//
// Threads: Tokenize is a pure function and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat_template::jinja {

enum class TokenType {
  kData,           // literal template text
  kVariableBegin,  // {{
  kVariableEnd,    // }}
  kBlockBegin,     // {%
  kBlockEnd,       // %}
  kName,
  kString,
  kInteger,
  kFloat,
  kOperator,
  kEof,
};

struct Token {
  TokenType type;
  std::string text;  // data, name, unescaped string, or operator
  int64_t int_value = 0;
  double float_value = 0.0;
  int line = 1;
  int column = 1;  // in code points, from 1
};

// Raises TemplateError with line and column for text that is not a template.
std::vector<Token> Tokenize(std::string_view source);

}  // namespace chat_template::jinja
