// Builds the statement tree of a template from its tokens with Jinja2's grammar: operator
// precedence, filters and tests, tuples, and the tags chat templates use (if, for, set, macro,
// call, filter, with, block, generation, break, continue). Unknown filters and tests are refused
// here, as Jinja2 refuses them when it compiles a template.
//
// Threads: Parse is a pure function and may run on any thread.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/lexer.h>

#include <vector>

namespace chat_template::jinja {

// Raises TemplateError with line and column. Statements and expressions nested deeper than
// max_nesting are refused, which bounds the stack that parsing and rendering need.
Body Parse(const std::vector<Token>& tokens, int max_nesting);

}  // namespace chat_template::jinja
