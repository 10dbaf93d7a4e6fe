// Jinja's built-in filters that chat templates use, with Hugging Face's tojson.
//
// Threads: the table is constant; filters may run on any thread.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/value.h>

#include <string>
#include <string_view>

namespace chat_template::jinja {

// Null when there is no filter of that name.
FilterFn FindFilter(std::string_view name);

// `value.a.0.b` as the attribute= arguments of filters read it: dotted parts, digits as indexes.
Value GetAttributePath(const Value& value, const std::string& path);

}  // namespace chat_template::jinja
