// Log lines of the tokenizer implementations, under the module tag "tokenizer", formatted only
// when their level is enabled (common/log.h).
#pragma once

#include "common/log.h"

namespace tokenizers {
inline constexpr const char* kLogTag = "tokenizer";
}  // namespace tokenizers

#define TOKENIZER_LOG_ERROR(...) TORV_LOG(TORV_LOG_LEVEL_ERROR, ::tokenizers::kLogTag, __VA_ARGS__)
