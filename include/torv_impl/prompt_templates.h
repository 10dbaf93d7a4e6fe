// Process-wide translation tables of the engine facade, built once at load and never changed.
#pragma once

#include <cstdint>
#include <string>

namespace torv::torv_impl {

// Public model type -> LmModelType; false for a type outside the table.
bool LookUpLmModelType(int32_t model_type, int32_t& lm_model_type);

// The three parts that wrap a plain prompt; false for a model type without templates (omni).
struct PromptTemplate {
  const std::string* system_part;
  const std::string* user_prefix;
  const std::string* assistant_prefix;
};
bool LookUpPromptTemplate(int32_t model_type, PromptTemplate& prompt_template);

}  // namespace torv::torv_impl
