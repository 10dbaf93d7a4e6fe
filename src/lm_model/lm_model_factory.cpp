/*
 * Builds a language model of the requested kind, or hands the choice to a creator installed for
 * tests.
 */
#include "lm_model/lm_model_factory.h"

#include "lm_model/deepseek_model.h"
#include "lm_model/internlm_model.h"
#include "lm_model/internvl_model.h"
#include "lm_model/omni_model/omni_model.h"
#include "lm_model/qwen_model.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "LmModelFactory";

// A function-local static, built empty on first use; it stays empty until SetCreatorForTesting
// sets it.
LmModelFactory::Creator& TestCreator() {
  static LmModelFactory::Creator creator;
  return creator;
}

}  // namespace

void LmModelFactory::SetCreatorForTesting(Creator creator) { TestCreator() = std::move(creator); }

std::shared_ptr<LmModelBase> LmModelFactory::CreateLmModel(const LmModelType& type) {
  // A set test creator takes over every type, including those the switch knows.
  if (TestCreator()) return TestCreator()(type);
  switch (type) {
    case kLmModelDeepSeek: return std::make_shared<DeepSeekModel>();
    case kLmModelQwen: return std::make_shared<QwenModel>();
    case kLmModelInternlm: return std::make_shared<InternlmModel>();
    case kLmModelInternVl: return std::make_shared<InternVlModel>();
    case kLmModelOmni: return std::make_shared<OmniModel>();
    // An unknown type yields nullptr, which callers must check.
    default: TORV_LOG_ERROR(kTag, "this model type not support now"); return nullptr;
  }
}

}  // namespace torv::lm_model
