// Text forms of values exactly as Python writes them: str() for output, repr() inside containers,
// and json.dumps() for the tojson filter (with the options Hugging Face's tojson passes on).
//
// Threads: all functions may be called from any thread.
#pragma once

#include <chat_template/jinja/value.h>

#include <cstdint>
#include <string>

namespace chat_template::jinja {

// Python's str(); undefined is the empty string, as Jinja prints it. Texts longer than limit
// raise TemplateError, before more than about limit bytes are built.
std::string ToStr(const Value& v, size_t limit = SIZE_MAX);
std::string Repr(const Value& v, size_t limit = SIZE_MAX);
std::string FloatRepr(double v);
std::string StringRepr(const std::string& s);

struct JsonOptions {
  bool indent = false;
  std::string indent_unit;  // one level of indentation, when indent is set
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
  bool ensure_ascii = false;
};

// json.dumps(); raises TemplateError for what JSON cannot hold (undefined, objects, bad keys).
std::string ToJson(const Value& v, const JsonOptions& options, size_t limit = SIZE_MAX);

}  // namespace chat_template::jinja
