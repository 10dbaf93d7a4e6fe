// The DeepSeek decoder model: the sliding-cache model with DeepSeek's ids and markers, serving
// chat requests through the request's own chat template.
#pragma once

#include "lm_model/sliding_model/sliding_model.h"

namespace torv::lm_model {

class DeepSeekModel final : public SlidingModel {
 public:
  DeepSeekModel();
};

}  // namespace torv::lm_model
