// What the facade knows about each public model type, in one table built at load and never
// changed: the model class the factory makes, how many instances an engine keeps, the parts that
// wrap a plain prompt, and which request roads the family serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "torv.h"

namespace torv::torv_impl {

// Which initialisation record a family's model takes.
enum class FamilyInit { kText, kVision, kOmni };

// How a request's text reaches the model.
enum class PromptRoad {
  kNone,         // the road is not served
  kChatRequest,  // the model renders the request itself (its chat template, its prompt)
  kAsGiven,      // the prompt unchanged
  kWrapped,      // system part + user prefix + prompt + assistant prefix
};

struct ModelFamily {
  torv_model_type_e type;
  const char* name;       // as messages name it
  int32_t lm_model_type;  // the LmModelType the factory is asked for; -1 for no class
  size_t instances;       // one per concurrent request
  FamilyInit init;
  PromptRoad generation;         // torv_infer's prompts
  PromptRoad perplexity;         // torv_ppl's text
  bool reset_before_perplexity;  // every evaluation starts from a clean conversation
  bool answers_images;           // torv_infer's image requests
  bool answers_conversations;    // torv_omni and its feeds
  // The parts of a wrapped prompt; null for a family that builds its prompt from its own
  // conversation.
  const char* system_part;
  const char* user_prefix;
  const char* assistant_prefix;
};

// The family of a public model type, or null for a value outside the enumeration.
const ModelFamily* FindModelFamily(int32_t model_type);

}  // namespace torv::torv_impl
