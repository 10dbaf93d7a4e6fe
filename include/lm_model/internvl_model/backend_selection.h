// Which accelerator cores an InternVL step runs on: the configured cores of the step, unless a
// single configured core would override a core the request asked for itself.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/infer_param.h"

namespace torv::lm_model {

// Several configured cores replace the request's backends; one replaces them only when the
// request names no particular core (its first backend below core 0). False, after a line, when one
// configured core meets a request without any backend.
bool SelectBackends(const std::vector<int32_t>& cores, utils::InferParam& param);

}  // namespace torv::lm_model
