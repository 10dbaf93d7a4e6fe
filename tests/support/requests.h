// Request records for tests of the C interface.
#pragma once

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

}  // namespace torv::testing
