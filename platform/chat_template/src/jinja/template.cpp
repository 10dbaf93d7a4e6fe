/*
 * Turns template source into a Template and renders it, converting every exception into a message
 * in *error. Parse tokenizes the source, parses it under limits.max_nesting and stores the body
 * with the limits. Render builds a fresh Interpreter and root scope on each call, so one Template
 * can be rendered repeatedly.
 */
#include <chat_template/jinja/template.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/lexer.h>
#include <chat_template/jinja/parser.h>

#include <new>

namespace chat_template::jinja {
namespace {

std::string Describe(const TemplateError& e) {
  if (e.line() == 0) return e.what();
  return "line " + std::to_string(e.line()) + ", column " + std::to_string(e.column()) + ": " +
         e.what();
}

}  // namespace

std::unique_ptr<Template> Template::Parse(std::string_view source, std::string* error,
                                          const Limits& limits) {
  try {
    return std::unique_ptr<Template>(
        new Template(jinja::Parse(Tokenize(source), limits.max_nesting), limits));
  } catch (const TemplateError& e) {
    *error = Describe(e);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while parsing the template";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return nullptr;
}

bool Template::Render(const Value& context, std::string* out, std::string* error) const {
  try {
    Interpreter interpreter(limits_);
    auto scope = std::make_shared<Scope>(nullptr);
    // Only string keys of a dict context become variables; any other context leaves the root scope
    // empty.
    if (context.IsDict()) {
      for (const auto& [key, value] : context.AsDict().items()) {
        if (key.IsString()) scope->Set(key.AsString(), value);
      }
    }
    *out = interpreter.Render(body_, scope);
    return true;
  } catch (const TemplateError& e) {
    *error = Describe(e);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while rendering the template";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

}  // namespace chat_template::jinja
