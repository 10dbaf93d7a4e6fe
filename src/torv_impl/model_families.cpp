#include "torv_impl/model_families.h"

namespace torv::torv_impl {
namespace {

// ChatML for the Qwen-shaped types, DeepSeek's think markers, InternVL's bare text.
constexpr const char* kChatMlSystem =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
constexpr const char* kChatMlUser = "<|im_start|>user\n";
constexpr const char* kChatMlAssistant = "<|im_end|>\n<|im_start|>assistant\n";
constexpr size_t kInternVlInstances = 4;  // one per accelerator core, one request each

using Init = FamilyInit;
using Road = PromptRoad;

// clang-format off
constexpr ModelFamily kFamilies[] = {
    // type, name, class, instances, init,
    //   generation, perplexity, reset before perplexity, images, conversations, prompt parts
    {TORV_MODEL_INTERNVL, "internvl", 0, kInternVlInstances, Init::kVision,
     Road::kWrapped, Road::kWrapped, false, true, false, "", "", ""},
    {TORV_MODEL_DEEPSEEK, "deepseek", 1, 1, Init::kText,
     Road::kChatRequest, Road::kChatRequest, true, false, false, "", "<think>", "</think>"},
    // Qwen scores a corpus as it stands (a language model's usual perplexity), from a clean
    // conversation: the windows must not see the history of earlier answers.
    {TORV_MODEL_QWEN, "qwen", 2, 1, Init::kText,
     Road::kWrapped, Road::kAsGiven, true, false, false,
     kChatMlSystem, kChatMlUser, kChatMlAssistant},
    {TORV_MODEL_RESERVED, "reserved", -1, 1, Init::kText,
     Road::kNone, Road::kNone, false, false, false,
     kChatMlSystem, kChatMlUser, kChatMlAssistant},
    {TORV_MODEL_INTERNLM, "internlm", 4, 1, Init::kText,
     Road::kAsGiven, Road::kWrapped, false, false, false,
     kChatMlSystem, kChatMlUser, kChatMlAssistant},
    {TORV_MODEL_OMNI, "omni", 5, 1, Init::kOmni,
     Road::kNone, Road::kNone, false, false, true, nullptr, nullptr, nullptr},
};
// clang-format on

}  // namespace

const ModelFamily* FindModelFamily(int32_t model_type) {
  for (const ModelFamily& family : kFamilies) {
    if (family.type == model_type) return &family;
  }
  return nullptr;
}

}  // namespace torv::torv_impl
