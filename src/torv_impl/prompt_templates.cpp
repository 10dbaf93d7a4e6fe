/*
 * Maps a public model type to its model class and to the three text parts that surround a prompt.
 * Each lookup goes to a static table keyed by model type. Missing keys are reported through a
 * false result, and a template is complete only when every part is present.
 */
#include "torv_impl/prompt_templates.h"

#include <unordered_map>

namespace torv::torv_impl {
namespace {

using Table = std::unordered_map<int32_t, std::string>;

// Keys are torv_model_type_e values. Type 3 maps to -1: it has no model class.
const std::unordered_map<int32_t, int32_t> kModelTypeTable = {{0, 0},  {1, 1}, {2, 2},
                                                              {3, -1}, {4, 4}, {5, 5}};

// ChatML for the Qwen-family types; DeepSeek's think markers; InternVL's bare text. The omni
// model (5) builds its prompt from its conversation and has no entry.
const Table kSystemPart = {{0, ""},
                           {1, ""},
                           {2, "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"},
                           {3, "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"},
                           {4, "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"}};
const Table kUserPrefix = {{0, ""},
                           {1, "<think>"},
                           {2, "<|im_start|>user\n"},
                           {3, "<|im_start|>user\n"},
                           {4, "<|im_start|>user\n"}};
const Table kAssistantPrefix = {{0, ""},
                                {1, "</think>"},
                                {2, "<|im_end|>\n<|im_start|>assistant\n"},
                                {3, "<|im_end|>\n<|im_start|>assistant\n"},
                                {4, "<|im_end|>\n<|im_start|>assistant\n"}};

// The pointer refers into a static table, so it stays valid for the life of the program. It is
// null when the key is absent.
const std::string* Find(const Table& table, int32_t key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool LookUpLmModelType(int32_t model_type, int32_t& lm_model_type) {
  const auto it = kModelTypeTable.find(model_type);
  // On a miss the output stays untouched. Type 3 is found and yields -1.
  if (it == kModelTypeTable.end()) return false;
  lm_model_type = it->second;
  return true;
}

// The template is overwritten even on failure, with null in each missing part. Type 5 has no entry
// in any table, so all three parts are null and the result is false.
bool LookUpPromptTemplate(int32_t model_type, PromptTemplate& prompt_template) {
  prompt_template = {Find(kSystemPart, model_type), Find(kUserPrefix, model_type),
                     Find(kAssistantPrefix, model_type)};
  return prompt_template.system_part && prompt_template.user_prefix &&
         prompt_template.assistant_prefix;
}

}  // namespace torv::torv_impl
