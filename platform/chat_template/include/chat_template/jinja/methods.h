// The methods of str, dict and list that templates call (`content.split('</think>')`,
// `message.get('name')`). Methods that would change a value are refused, as Jinja2's immutable
// sandbox refuses them.
//
// Threads: lookups may run on any thread.
#pragma once

#include <chat_template/jinja/value.h>

#include <string>

namespace chat_template::jinja {

// A bound method; undefined when the value's type has no such method.
Value FindMethod(const Value& self, const std::string& name);

}  // namespace chat_template::jinja
