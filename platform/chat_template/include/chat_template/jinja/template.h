// A Jinja template, parsed once and rendered many times. Renders the way Python's Jinja2 does
// with the environment Hugging Face uses for chat templates (trim_blocks, lstrip_blocks, the
// immutable sandbox, loop controls, tojson without HTML escaping, raise_exception).
//
// Errors never leave as exceptions: Parse and Render report them as a result with a message
// "line L, column C: what went wrong".
//
// Threads: Parse may run on any thread. A parsed Template is immutable; Render may be called
// from several threads at once.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/value.h>

#include <memory>
#include <string>
#include <string_view>

namespace chat_template::jinja {

class Template {
 public:
  // Null, with the reason in *error, when source is not a template this engine can render.
  static std::unique_ptr<Template> Parse(std::string_view source, std::string* error,
                                         const Limits& limits = {});

  // Renders with the variables of context (a dict). False, with the reason in *error, when the
  // render fails, including a raise_exception of the template and any limit it reaches.
  bool Render(const Value& context, std::string* out, std::string* error) const;

 private:
  Template(Body body, const Limits& limits) : body_(std::move(body)), limits_(limits) {}

  const Body body_;
  const Limits limits_;
};

}  // namespace chat_template::jinja
