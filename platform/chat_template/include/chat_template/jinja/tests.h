// Jinja's built-in tests (`x is defined`, `x is string`, ...).
//
// Threads: the table is constant; tests may run on any thread.
#pragma once

#include <chat_template/jinja/ast.h>

#include <string_view>

namespace chat_template::jinja {

// Null when there is no test of that name.
TestFn FindTest(std::string_view name);

}  // namespace chat_template::jinja
