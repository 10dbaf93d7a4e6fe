/*
 * Binds a call's positional and keyword arguments to a filter's or method's parameter names the
 * way Python does. Each slot is then read with the type the caller asks for, with a fallback when
 * the call left it empty. Binding errors and type errors raise TemplateError with Python's
 * wording.
 */
#include <chat_template/jinja/arguments.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/operators.h>

namespace chat_template::jinja {

// Positional values fill the first slots in order, then each keyword finds its slot by a linear
// search of the names. For example, params {d, attribute} and join(', ', attribute='x') put ', '
// in slot 0 and 'x' in slot 1.
Arguments::Arguments(std::string_view function, const CallArgs& args,
                     std::initializer_list<std::string_view> params)
    : function_(function), names_(params), values_(params.size()) {
  if (args.positional.size() > names_.size()) {
    throw TemplateError(function_ + "() takes at most " + std::to_string(names_.size()) +
                        " argument(s) (" + std::to_string(args.positional.size()) + " given)");
  }
  for (size_t i = 0; i < args.positional.size(); ++i) values_[i] = args.positional[i];
  for (const auto& [key, value] : args.keywords) {
    size_t i = 0;
    while (i < names_.size() && names_[i] != key) ++i;
    if (i == names_.size()) {
      throw TemplateError(function_ + "() got an unexpected keyword argument '" + key + "'");
    }
    // A slot counts as given once it holds a value, even an undefined one. A keyword that repeats
    // a positional argument or an earlier keyword is therefore refused.
    if (values_[i]) {
      throw TemplateError(function_ + "() got multiple values for argument '" + key + "'");
    }
    values_[i] = value;
  }
}

const Value& Arguments::Get(size_t i) const {
  // A shared default-constructed Value, which is undefined, returned by reference for every empty
  // slot.
  static const Value kAbsent;
  return values_[i] ? *values_[i] : kAbsent;
}

std::string Arguments::String(size_t i, const std::string& fallback) const {
  if (!values_[i]) return fallback;
  const Value& v = *values_[i];
  if (!v.IsString()) {
    throw TemplateError(function_ + "() argument '" + std::string(names_[i]) +
                        "' must be str, not " + TypeName(v));
  }
  return v.AsString();
}

int64_t Arguments::Int(size_t i, int64_t fallback) const {
  if (!values_[i]) return fallback;
  // AsInteger accepts a bool as 0 or 1 and refuses floats, so True passes as 1 while 2.0 raises.
  const auto n = AsInteger(*values_[i]);
  if (!n) {
    throw TemplateError(function_ + "() argument '" + std::string(names_[i]) +
                        "' must be an integer, not " + TypeName(*values_[i]));
  }
  return *n;
}

bool Arguments::Bool(size_t i, bool fallback) const {
  // A given value counts by its truthiness, so an empty string reads as false.
  return values_[i] ? values_[i]->Truthy() : fallback;
}

}  // namespace chat_template::jinja
