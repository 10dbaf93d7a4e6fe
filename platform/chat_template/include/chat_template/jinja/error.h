// The one error a render or a parse raises inside the engine. It never leaves the library: the
// Template entry points turn it into a failure result with its message.
#pragma once

#include <stdexcept>
#include <string>

namespace chat_template::jinja {

class TemplateError : public std::runtime_error {
 public:
  explicit TemplateError(const std::string& message) : std::runtime_error(message) {}
  TemplateError(const std::string& message, int line, int column)
      : std::runtime_error(message), line_(line), column_(column) {}

  // 0 until the innermost template node that saw the error gives its place.
  int line() const { return line_; }
  int column() const { return column_; }
  void SetPlace(int line, int column) {
    if (line_ == 0) line_ = line, column_ = column;
  }

 private:
  int line_ = 0;
  int column_ = 0;
};

}  // namespace chat_template::jinja
