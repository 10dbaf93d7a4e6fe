/*
 * Drives one engine handle. TorvInit looks up the model family and creates that family's number of
 * model instances, each with its own mutex. It initialises every instance and sets ready_ only
 * when all of them succeed. The request paths share this state. They turn public fields into
 * backends, priorities and prompts, and they report through Notify, which runs the callback inside
 * a CallbackScope. An abort advances an epoch counter, and each request compares that counter
 * against the value it captured at its start. TorvDestroy closes the gate, joins the asynchronous
 * worker and resets the models.
 */
#include "torv_impl/torv_impl.h"

#include "lm_model/lm_model_factory.h"
#include "torv_impl/guarded_call.h"
#include "torv_impl/sampling_from_params.h"
#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

// A path the model type reads must be given; an empty text is the model's to judge.
bool RequirePath(const char* value, const char* field) {
  // Only a null pointer is refused here; an empty string passes through.
  if (value != nullptr) return true;
  TORV_LOG_ERROR(kTag, "{} is null", field);
  return false;
}

int InitOmni(lm_model::LmModelBase& model, const torv_common_params_s& params) {
  // The omni model needs all five paths. tokenizer_path also serves as its resource directory.
  if (!RequirePath(params.vit_zrm_path, "vit_zrm_path") ||
      !RequirePath(params.audio_zrm_path, "audio_zrm_path") ||
      !RequirePath(params.text_zrm_path, "text_zrm_path") ||
      !RequirePath(params.embed_tokens_path, "embed_tokens_path") ||
      !RequirePath(params.tokenizer_path, "tokenizer_path")) {
    return -1;
  }
  lm_model::OmniParams omni;
  omni.vit_zrm_path_ = params.vit_zrm_path;
  omni.audio_zrm_path_ = params.audio_zrm_path;
  omni.text_zrm_path_ = params.text_zrm_path;
  omni.embed_tokens_path_ = params.embed_tokens_path;
  omni.resource_dir_ = params.tokenizer_path;
  omni.online_mode_ = params.online_mode;
  // rc starts at -1, so a guarded call that never assigns it counts as a failure.
  int rc = -1;
  CallGuarded("Init", [&] { rc = model.Init(omni); });
  if (rc != 0) TORV_LOG_ERROR("ret_check", "{}, error code: {}", "Failed to init Omni", rc);
  // The model's own error code is returned here, while the other initialisers return -1.
  return rc;
}

int InitInternVl(lm_model::LmModelBase& model, const torv_common_params_s& params) {
  // Unlike RequirePath, an empty config path is refused as well as a null one.
  if (params.config_path == nullptr || *params.config_path == '\0') {
    TORV_LOG_ERROR(kTag, "config_path is empty");
    return -1;
  }
  int rc = -1;
  CallGuarded("Init", [&] { rc = model.Init(std::string(params.config_path)); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to init LmModel");
    return -1;
  }
  return 0;
}

int InitTextModel(lm_model::LmModelBase& model, const torv_common_params_s& params) {
  if (!RequirePath(params.zrm_path, "zrm_path") ||
      !RequirePath(params.tokenizer_path, "tokenizer_path")) {
    return -1;
  }
  lm_model::LmParams text;
  text.zrm_path_ = params.zrm_path;
  text.tokenizer_path_ = params.tokenizer_path;
  text.lm_flag_ = params.lm_flag;
  int rc = -1;
  CallGuarded("Init", [&] { rc = model.Init(text); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to init LmModel");
    return -1;
  }
  return 0;
}

}  // namespace

TorvImpl::~TorvImpl() {
  // The asynchronous worker is joined even when TorvDestroy was never called.
  if (async_thread_.joinable()) async_thread_.join();
}

int TorvImpl::TorvInit(const torv_common_params_s* params, torv_callback_t callback) {
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelInfo);
  // ready_ is cleared first, so a failed re-initialisation leaves the handle refusing requests.
  ready_ = false;
  model_type_ = params->model_type;
  family_ = FindModelFamily(model_type_);
  // internvl gets four slots and four mutexes. An unknown type still gets one slot, so the loop
  // runs once and TorvInitInner reports the failure.
  models_.resize(family_ != nullptr ? family_->instances : 1);
  instance_busy_.clear();
  for (size_t i = 0; i < models_.size(); ++i)
    instance_busy_.push_back(std::make_unique<std::mutex>());
  for (size_t i = 0; i < models_.size(); ++i) {
    if (TorvInitInner(params, static_cast<int>(i)) != 0) {
      TORV_LOG_ERROR(kTag, "Failed to TorvInitInner");
      return -1;
    }
  }
  // The callback is replaced only after success; after a failure the previous one remains.
  callback_ = callback != nullptr ? Callback(callback) : Callback();
  ready_ = true;
  return 0;
}

int TorvImpl::TorvInitInner(const torv_common_params_s* params, int index) {
  if (index < 0) {
    TORV_LOG_ERROR(kTag, "model instance index {} is negative", index);
    return -1;
  }
  if (static_cast<size_t>(index) >= models_.size()) models_.resize(static_cast<size_t>(index) + 1);
  auto& slot = models_[static_cast<size_t>(index)];
  // The previous model is released before its replacement is created.
  slot.reset();
  if (const ModelFamily* family = FindModelFamily(params->model_type)) {
    const auto type = static_cast<lm_model::LmModelType>(family->lm_model_type);
    CallGuarded("CreateLmModel", [&] { slot = lm_model::LmModelFactory().CreateLmModel(type); });
  }
  if (!slot) {
    TORV_LOG_ERROR(kTag, "Failed to create LmModel");
    return -1;
  }
  // The sampling settings are set before Init so that the model has them from its first use.
  slot->sampling_params_ = SamplingParamsFrom(*params);

  // FindModelFamily is non-null here, because a slot is only created when a family was found.
  switch (FindModelFamily(params->model_type)->init) {
    // input_kind_ is shared by all instances. All of them belong to one family, so each instance
    // writes the same value.
    case FamilyInit::kOmni: input_kind_ = lm_model::kLmInputOmni; return InitOmni(*slot, *params);
    case FamilyInit::kVision:
      input_kind_ = lm_model::kLmInputVision;
      return InitInternVl(*slot, *params);
    case FamilyInit::kText: break;
  }
  input_kind_ = lm_model::kLmInputText;
  return InitTextModel(*slot, *params);
}

int TorvImpl::TorvDestroy() {
  // The check comes before closing, because draining from inside a callback would wait for the
  // call that is running it.
  if (!gate_.CallableHere("torv_destroy")) return -1;
  gate_.CloseAndDrain();
  {
    // The lock is the one TorvInferAsync holds while it replaces the worker, so the join cannot
    // overlap a start.
    std::lock_guard<std::mutex> lock(async_mutex_);
    if (async_thread_.joinable()) async_thread_.join();
  }
  for (const auto& model : models_) {
    // The models are reset but kept, so the handle can be initialised again.
    if (model) CallGuarded("Reset", [&] { model->Reset(); });
  }
  return 0;
}

utils::InferBackend TorvImpl::GetInferBackend(const torv_infer_backend_e& backend) {
  const int32_t value = backend;
  // Any value outside the known backend range falls back to kBackendNone.
  if (value < utils::kBackendNone || value > utils::kBackendCore3) return utils::kBackendNone;
  return static_cast<utils::InferBackend>(value);
}

int TorvImpl::GetInferPriority(const torv_priority_s& priority) {
  constexpr int kHigh = 254;
  constexpr int kHighest = 255;
  switch (priority.type) {
    // A custom priority passes its value through unchanged; an unknown type maps to 0.
    case TORV_PRIORITY_CUSTOM: return priority.value;
    case TORV_PRIORITY_HIGH: return kHigh;
    case TORV_PRIORITY_HIGHEST: return kHighest;
    default: return 0;
  }
}

bool TorvImpl::WrapPrompt(const char* prompt, std::string& wrapped) const {
  // The omni family has null parts, so it takes this branch.
  if (family_ == nullptr || family_->system_part == nullptr) {
    TORV_LOG_ERROR(kTag, "model type {} has no prompt template", model_type_);
    return false;
  }
  // For qwen with the prompt "Hi", the result is system part + user prefix + "Hi" + assistant
  // prefix. A null prompt counts as empty, and internvl's empty parts leave the prompt as it is.
  wrapped = std::string(family_->system_part) + family_->user_prefix + (prompt ? prompt : "") +
            family_->assistant_prefix;
  return true;
}

bool TorvImpl::PutPrompt(PromptRoad road, const std::shared_ptr<torv_input_s>& input,
                         const torv_request_s& request, lm_model::LmInput& lm_input) const {
  switch (road) {
    // The model receives the whole shared input and renders the request itself.
    case PromptRoad::kChatRequest:
      lm_input.llm_input_.type_ = lm_model::kLlmInputChatRequest;
      lm_input.llm_input_.torv_input_ = input;
      return true;
    case PromptRoad::kAsGiven: lm_input.llm_input_.prompt_ = request.prompt; return true;
    case PromptRoad::kWrapped: return WrapPrompt(request.prompt, lm_input.llm_input_.prompt_);
    case PromptRoad::kNone: break;
  }
  // Reached only for kNone, the road a family uses when it does not serve this path.
  TORV_LOG_ERROR(kTag, "the {} model is not served this way", family_->name);
  return false;
}

void TorvImpl::Notify(int32_t request_id, const std::string& text, torv_state_e state,
                      const torv_model_performance_s* performance, const void* userdata) const {
  // With no callback, results are dropped silently.
  if (!callback_) return;
  torv_result_s result{};
  // The text pointer is valid only while the callback runs.
  result.text = text.c_str();
  result.request_id = request_id;
  if (performance != nullptr) result.performance = *performance;
  // While this scope lives, the callback's own calls to infer or destroy on this handle are
  // refused.
  const CallGate::CallbackScope in_callback(gate_);
  CallGuarded("the result callback",
              [&] { callback_(&result, state, const_cast<void*>(userdata)); });
}

std::unique_lock<std::mutex> TorvImpl::HoldInstance(size_t index) const {
  // The returned lock holds the instance, so two requests on the same instance run one after the
  // other.
  return std::unique_lock<std::mutex>(*instance_busy_[index]);
}

int TorvImpl::TorvAbort() {
  // Nothing is waited for: requests captured the old epoch and stop at their next check.
  abort_epoch_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::function<bool()> TorvImpl::StopRequested(uint64_t epoch) const {
  // The predicate turns true once any abort has followed the capture. Only the value matters, so
  // relaxed ordering is used.
  return [this, epoch] { return abort_epoch_.load(std::memory_order_relaxed) != epoch; };
}

bool TorvImpl::AcceptOmniEngine(const char* road) const {
  if (!ready_) {
    TORV_LOG_ERROR(kTag, "{}: the engine is not initialised", road);
    return false;
  }
  // family_ is non-null once ready_ is set, because initialisation succeeds only when a family was
  // found.
  if (!family_->answers_conversations) {
    TORV_LOG_ERROR(kTag, "{} is served by the omni model only, not by the {} model", road,
                   family_->name);
    return false;
  }
  return true;
}

bool TorvImpl::AcceptSingleRequestInput(const torv_input_s* input, const char* road) const {
  if (!ready_) {
    TORV_LOG_ERROR(kTag, "{}: the engine is not initialised", road);
    return false;
  }
  if (input == nullptr) {
    TORV_LOG_ERROR(kTag, "{}: input is nullptr", road);
    return false;
  }
  // These paths take exactly one request.
  if (input->request_num != 1) {
    TORV_LOG_ERROR(kTag, "Now pelko only support request_num 1 !");
    return false;
  }
  if (input->requests == nullptr) {
    TORV_LOG_ERROR(kTag, "{}: requests is nullptr", road);
    return false;
  }
  return true;
}

}  // namespace torv::torv_impl
