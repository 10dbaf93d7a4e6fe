// Python's operators on template values: arithmetic, containment, attribute and item lookup with
// Jinja's fallbacks between the two, slicing, iteration and %-formatting. Type errors raise
// TemplateError with Python's wording.
//
// Threads: pure functions of their arguments.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/value.h>

#include <optional>
#include <string>
#include <vector>

namespace chat_template::jinja {

// Raises the error an undefined value carries when it is used as a value.
[[noreturn]] void RaiseUndefined(const Value& v);
void RequireDefined(const Value& v);

// `size_limit` bounds the strings and lists an operator may build (`"a" * n`, `xs + ys`).
Value Arithmetic(BinaryOp op, const Value& a, const Value& b, size_t size_limit);
Value Negate(const Value& v, bool minus);
bool Contains(const Value& container, const Value& item);

// `obj.name`: attributes and methods first, then items, as Jinja's getattr does.
Value GetAttr(const Value& object, const std::string& name);
// `obj[key]`: items first, then attributes.
Value GetItem(const Value& object, const Value& key);
Value Slice(const Value& object, const Value& start, const Value& stop, const Value& step);

// What a for loop walks: list items, dict keys, string characters; undefined walks nothing.
std::vector<Value> Iterate(const Value& v);

// Python's `format % args` for the conversions templates use (s, r, d, i, f, e, g, x, o, c, %).
std::string PercentFormat(const std::string& format, const Value& args);

// Integer view of a number (bool is 0 or 1); nullopt for other types.
std::optional<int64_t> AsInteger(const Value& v);

}  // namespace chat_template::jinja
