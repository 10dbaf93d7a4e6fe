#include "torv_impl/model_families.h"

namespace torv::torv_impl {
namespace {

// ChatML for the Qwen-shaped types, DeepSeek's think markers, InternVL's bare text.
constexpr const char* kChatMlSystem =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
constexpr const char* kChatMlUser = "<|im_start|>user\n";
constexpr const char* kChatMlAssistant = "<|im_end|>\n<|im_start|>assistant\n";
constexpr size_t kInternVlInstances = 4;  // one per accelerator core, one request each

constexpr ModelFamily kFamilies[] = {
    {TORV_MODEL_INTERNVL, "internvl", 0, kInternVlInstances, "", "", "", true},
    {TORV_MODEL_DEEPSEEK, "deepseek", 1, 1, "", "<think>", "</think>", true},
    {TORV_MODEL_QWEN, "qwen", 2, 1, kChatMlSystem, kChatMlUser, kChatMlAssistant, false},
    {TORV_MODEL_RESERVED, "reserved", -1, 1, kChatMlSystem, kChatMlUser, kChatMlAssistant, false},
    {TORV_MODEL_INTERNLM, "internlm", 4, 1, kChatMlSystem, kChatMlUser, kChatMlAssistant, true},
    {TORV_MODEL_OMNI, "omni", 5, 1, nullptr, nullptr, nullptr, false},
};

}  // namespace

const ModelFamily* FindModelFamily(int32_t model_type) {
  for (const ModelFamily& family : kFamilies) {
    if (family.type == model_type) return &family;
  }
  return nullptr;
}

}  // namespace torv::torv_impl
