// What the facade knows about each public model type, in one table built at load and never
// changed: the model class the factory makes, how many instances an engine keeps, the parts that
// wrap a plain prompt, and which request roads the family serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "torv.h"

namespace torv::torv_impl {

struct ModelFamily {
  torv_model_type_e type;
  const char* name;       // as messages name it
  int32_t lm_model_type;  // the LmModelType the factory is asked for; -1 for no class
  size_t instances;       // one per concurrent request
  // Plain prompts become system_part + user_prefix + prompt + assistant_prefix. Null for a family
  // that builds its prompt from its own conversation.
  const char* system_part;
  const char* user_prefix;
  const char* assistant_prefix;
  bool scores_perplexity;  // torv_ppl serves it
};

// The family of a public model type, or null for a value outside the enumeration.
const ModelFamily* FindModelFamily(int32_t model_type);

}  // namespace torv::torv_impl
