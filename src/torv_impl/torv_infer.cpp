// The generation road: one worker thread per request, prefill then token-by-token decode, every
// piece of text to the callback.
#include <system_error>

#include "torv_impl/guarded_call.h"
#include "torv_impl/request_image.h"
#include "torv_impl/torv_impl.h"
#include "torv_impl/torv_input_copy.h"
#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";
constexpr int32_t kMaxRequests = 4;  // one per model instance and accelerator core

}  // namespace

bool TorvImpl::AcceptGenerationInput(const torv_input_s* input) const {
  // The checks run in a fixed order: readiness, input, the family's generation road, the count
  // range 0 to 4, the requests pointer, and then each request. A count of 0 is accepted and runs
  // nothing.
  if (!ready_) {
    TORV_LOG_ERROR(kTag, "torv_infer: the engine is not initialised");
    return false;
  }
  if (input == nullptr) {
    TORV_LOG_ERROR(kTag, "torv_infer: input is nullptr");
    return false;
  }
  // family_ is non-null here because ready_ is set.
  if (family_->generation == PromptRoad::kNone) {
    TORV_LOG_ERROR(kTag, "torv_infer is not served by the {} model, use torv_omni", family_->name);
    return false;
  }
  const int32_t n = input->request_num;
  if (n > kMaxRequests) {
    TORV_LOG_ERROR(kTag, "Now pelko only support request_num less than or equal to 4!");
    return false;
  }
  if (n < 0) {
    TORV_LOG_ERROR(kTag, "torv_infer: request_num {} is negative", n);
    return false;
  }
  if (n > 0 && input->requests == nullptr) {
    TORV_LOG_ERROR(kTag, "torv_infer: requests is nullptr for request_num {}", n);
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    const torv_request_s& r = input->requests[i];
    // The id selects the model instance, its mutex and its core. With internvl's four instances,
    // ids 0 to 3 are valid. A text family has one instance, so only id 0 is valid.
    if (r.request_id != i) {
      TORV_LOG_ERROR(kTag, "torv_infer: request {} carries request_id {}, it must carry {}", i,
                     r.request_id, i);
      return false;
    }
    if (static_cast<size_t>(r.request_id) >= models_.size()) {
      TORV_LOG_ERROR(kTag, "torv_infer: request_id {} is beyond the {} model instance(s)",
                     r.request_id, models_.size());
      return false;
    }
    // One refused request rejects the whole batch before any thread starts.
    if (!AcceptRequestKind(r, i)) return false;
  }
  return true;
}

// Only prompts and images reach a model: a request no model serves is refused with the whole
// batch, so that every request that starts ends with FINISH or ERROR.
bool TorvImpl::AcceptRequestKind(const torv_request_s& r, int32_t index) const {
  switch (r.input_type) {
    case TORV_INPUT_PROMPT:
      // A model that renders the request itself may take a system prompt alone.
      if (r.prompt == nullptr && family_->generation != PromptRoad::kChatRequest) {
        TORV_LOG_ERROR(kTag, "torv_infer: request {} has no prompt", index);
        return false;
      }
      return true;
    case TORV_INPUT_IMAGE:
      if (!family_->answers_images) {
        TORV_LOG_ERROR(kTag,
                       "torv_infer: request {} is an image request, which only the "
                       "internvl model serves, not the {} model",
                       index, family_->name);
        return false;
      }
      // Only the first image is used later, but a count of at least 1 is required.
      if (r.prompt == nullptr || r.images == nullptr || r.count < 1) {
        TORV_LOG_ERROR(kTag, "torv_infer: image request {} needs a prompt and an image (count {})",
                       index, r.count);
        return false;
      }
      return true;
    case TORV_INPUT_TOKEN_IDS:
      TORV_LOG_ERROR(kTag,
                     "torv_infer: request {} gives token ids, which no model serves; send "
                     "a prompt",
                     index);
      return false;
    default:
      TORV_LOG_ERROR(kTag,
                     "torv_infer: request {} has input_type {}, which is none of "
                     "TORV_INPUT_PROMPT and TORV_INPUT_IMAGE",
                     index, r.input_type);
      return false;
  }
}

int TorvImpl::TorvInfer(const torv_input_s* input, const void* userdata) {
  // The admission lasts for the whole synchronous run, so TorvDestroy waits for it.
  const CallGate::Admission admitted = gate_.Enter("torv_infer");
  if (!admitted || !AcceptGenerationInput(input)) return -1;
  // The top record is copied; the requests stay the caller's (their backends are written back).
  return TorvInferInner(std::make_shared<torv_input_s>(*input), userdata);
}

int TorvImpl::TorvInferAsync(const torv_input_s* input, const void* userdata) {
  const CallGate::Admission admitted = gate_.Enter("torv_infer_async");
  // Here the admission covers only the start: the worker goes on after this call returns.
  if (!admitted) return -1;
  std::lock_guard<std::mutex> lock(async_mutex_);
  // A new asynchronous call first waits for the previous batch to end, so at most one runs at a
  // time.
  if (async_thread_.joinable()) async_thread_.join();
  // Validation comes after the join, so the readiness check sees the state at the time of this
  // start.
  if (!AcceptGenerationInput(input)) return -1;
  const bool started = CallGuarded("starting the asynchronous request", [&] {
    // The deep copy lets the caller free its input on return. If the thread fails to start, the
    // shared_ptr frees the copy.
    std::shared_ptr<torv_input_s> copy(DeepCopyTorvInput(input), DeleteTorvInput);
    async_thread_ = std::thread(&TorvImpl::TorvInferInner, this, std::move(copy), userdata);
  });
  // A start that throws returns -1 without any callback.
  return started ? 0 : -1;
}

int TorvImpl::TorvInferInner(std::shared_ptr<torv_input_s> input, const void* userdata) {
  const int32_t n = input->request_num;
  // The count is checked again because this path runs for both the synchronous and the
  // asynchronous start.
  if (n > kMaxRequests) {
    TORV_LOG_ERROR(kTag, "Now pelko only support request_num less than or equal to 4!");
    return -1;
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  // The epoch is captured once for the batch, so a single abort stops every request in it.
  const uint64_t epoch = abort_epoch_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < n; ++i) {
    torv_request_s& request = input->requests[i];
    // Several requests run side by side, request i on accelerator core i.
    if (n > 1) request.backend = static_cast<torv_infer_backend_e>(i + TORV_BACKEND_CORE0);
    const TorvInputInner inner{input, request.request_id, epoch};
    try {
      threads.emplace_back(&TorvImpl::TorvInferInnerThread, this, inner, userdata);
    } catch (const std::system_error& e) {
      TORV_LOG_ERROR(kTag, "Failed to start the thread of request {}: {}", inner.request_id,
                     e.what());
      // A thread that fails to start reports ERROR for its own request only; the rest go on.
      Notify(inner.request_id, std::string(), TORV_STATE_ERROR, nullptr, userdata);
    }
  }
  for (auto& thread : threads) thread.join();
  // The result is 0 whatever each request did; outcomes reach the caller through the callback.
  return 0;
}

int TorvImpl::TorvInferInnerThread(TorvInputInner inner, const void* userdata) {
  // The instance stays held through prefill and decode, so another batch using the same id waits.
  const auto instance = HoldInstance(static_cast<size_t>(inner.request_id));
  std::string text;
  // text carries the prefill output into decode.
  if (TorvInferPrefill(inner, userdata, text) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to TorvInferPrefill");
    return -1;
  }
  if (TorvInferDecode(inner, userdata, text) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to TorvInferDecode");
    return -1;
  }
  return 0;
}

int TorvImpl::TorvInferPrefill(const TorvInputInner& inner, const void* userdata,
                               std::string& text) {
  // The index equals request_id, which validation bound to the position.
  const torv_request_s& r = inner.input->requests[inner.request_id];
  lm_model::LmModelBase& model = *models_[static_cast<size_t>(inner.request_id)];
  lm_model::LmInput lm_input;
  lm_input.type_ = input_kind_;
  // An image request sends only the first image, together with its prompt and the shared input.
  if (r.input_type == TORV_INPUT_IMAGE) {
    cv::Mat picture;
    CallGuarded("LoadRequestImage", [&] { picture = LoadRequestImage(r.images[0]); });
    lm_input.vlm_input_.type_ = 0;
    lm_input.vlm_input_.image_ = picture;
    lm_input.vlm_input_.prompt_ = r.prompt;
    lm_input.llm_input_.torv_input_ = inner.input;
  } else if (!PutPrompt(family_->generation, inner.input, r, lm_input)) {
    // A prompt that cannot be built is reported here; prefill results are reported by
    // ReportPrefill.
    Notify(r.request_id, std::string(), TORV_STATE_ERROR, nullptr, userdata);
    return -1;
  }
  lm_input.infer_param_.backends = {GetInferBackend(r.backend)};
  lm_input.infer_param_.priority = GetInferPriority(r.priority);
  lm_input.should_stop_ = StopRequested(inner.abort_epoch);

  int rc = -1;
  CallGuarded("DoPrefill", [&] {
    // The reset sits inside the guarded call and runs just before prefill, so a cleared
    // conversation starts with this request.
    if (r.clear_history) model.Reset();
    rc = model.DoPrefill(lm_input, text);
  });
  return ReportPrefill(rc, r.request_id, text, userdata);
}

int TorvImpl::ReportPrefill(int rc, int32_t request_id, const std::string& text,
                            const void* userdata) {
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to DoPrefill");
    Notify(request_id, std::string(), TORV_STATE_ERROR, nullptr, userdata);
    return -1;
  }
  // START carries whatever text prefill produced.
  Notify(request_id, text, TORV_STATE_START, nullptr, userdata);
  return 0;
}

int TorvImpl::TorvInferDecode(const TorvInputInner& inner, const void* userdata,
                              std::string& text) {
  const torv_request_s& r = inner.input->requests[inner.request_id];
  // The decode input carries only the backend, the priority and the stop predicate; the model
  // keeps the conversation state from prefill.
  lm_model::LmInput lm_input;
  lm_input.infer_param_.backends = {GetInferBackend(r.backend)};
  lm_input.infer_param_.priority = GetInferPriority(r.priority);
  lm_input.should_stop_ = StopRequested(inner.abort_epoch);
  return RunDecodeLoop(*models_[static_cast<size_t>(inner.request_id)], lm_input, r.request_id,
                       userdata, text);
}

int TorvImpl::RunDecodeLoop(lm_model::LmModelBase& model, const lm_model::LmInput& lm_input,
                            int32_t request_id, const void* userdata, std::string& text) {
  torv_model_performance_s performance{};
  bool finished = false;
  const bool ran = CallGuarded("DoDecode", [&] {
    // Each pass checks for the end, checks for a stop, decodes one step and checks for the end
    // again.
    while (!model.ReachedEndOfSentence(performance)) {
      if (lm_input.should_stop_ && lm_input.should_stop_()) {
        // An abort still ends in FINISH, with the performance figures gathered so far.
        model.FillPerformance(performance);
        break;
      }
      // A failed step leaves finished false, so the request ends in ERROR.
      if (model.DoDecode(lm_input, text) != 0) return;
      if (model.ReachedEndOfSentence(performance)) {
        // The end token's step brings no text of its own, only what the stream still held back
        // of the tokens before it (the rest of a character), which belongs to the answer.
        if (!text.empty()) Notify(request_id, text, TORV_STATE_RUNNING, nullptr, userdata);
        break;
      }
      Notify(request_id, text, TORV_STATE_RUNNING, nullptr, userdata);
    }
    finished = true;
  });
  // ran is false when the guarded call did not complete; finished is false after a failed step.
  if (!ran || !finished) {
    TORV_LOG_ERROR(kTag, "Failed to DoDecode");
    Notify(request_id, std::string(), TORV_STATE_ERROR, nullptr, userdata);
    return -1;
  }
  Notify(request_id, std::string(), TORV_STATE_FINISH, &performance, userdata);
  return 0;
}

}  // namespace torv::torv_impl
