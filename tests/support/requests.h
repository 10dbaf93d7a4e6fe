// Request records for tests of the C interface.
#pragma once

#include <string>

#include "torv.h"

namespace torv::testing {

// A request record with the prompt set; the rest zero.
inline torv_request_s PromptRequest(int32_t id, const char* prompt) {
  torv_request_s request{};
  request.request_id = id;
  request.input_type = TORV_INPUT_PROMPT;
  request.prompt = prompt;
  request.backend = TORV_BACKEND_DEFAULT;
  return request;
}

// The text the ChatML-shaped model types tokenize for a plain prompt (Qwen's generation, InternLM's
// perplexity): the fixed system part, the user prefix, the prompt and the assistant prefix.
inline std::string ChatMlWrapped(const std::string& prompt) {
  return "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + prompt +
         "<|im_end|>\n<|im_start|>assistant\n";
}

}  // namespace torv::testing
