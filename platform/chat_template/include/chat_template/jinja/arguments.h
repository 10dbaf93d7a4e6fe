// Binds the arguments of a call to the parameters of a built-in filter, test, method or
// function the way Python binds them, and reads them with Python's conversions.
#pragma once

#include <chat_template/jinja/value.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat_template::jinja {

class Arguments {
 public:
  // Raises TemplateError for too many positional arguments, an unknown keyword, or a parameter
  // given twice, with Python's wording.
  Arguments(std::string_view function, const CallArgs& args,
            std::initializer_list<std::string_view> params);

  bool Has(size_t i) const { return values_[i].has_value(); }
  // Undefined when the argument was not given.
  const Value& Get(size_t i) const;
  // A string argument, or fallback when absent; other types raise.
  std::string String(size_t i, const std::string& fallback) const;
  // An integer argument (bool counts), or fallback when absent; other types raise.
  int64_t Int(size_t i, int64_t fallback) const;
  // The truth value of the argument, or fallback when absent.
  bool Bool(size_t i, bool fallback) const;

 private:
  std::string function_;
  std::vector<std::string_view> names_;
  std::vector<std::optional<Value>> values_;
};

}  // namespace chat_template::jinja
