// The global functions a chat template can call: Jinja's range, dict, namespace,
// joiner, and Hugging Face's raise_exception and strftime_now.
//
// Threads: lookups may run on any thread.
#pragma once

#include <chat_template/jinja/value.h>

#include <string>

namespace chat_template::jinja {

// Undefined for names that are not globals.
Value FindGlobal(const std::string& name);

}  // namespace chat_template::jinja
