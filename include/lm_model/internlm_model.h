// The InternLM decoder model: the sliding-cache model with InternLM's ids, plain prompts only,
// and repetition penalties.
#pragma once

#include "lm_model/sliding_model/sliding_model.h"

namespace torv::lm_model {

class InternlmModel final : public SlidingModel {
 public:
  InternlmModel();
};

}  // namespace torv::lm_model
