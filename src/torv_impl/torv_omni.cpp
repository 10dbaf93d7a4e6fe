// The omni road: one conversation on instance 0 and accelerator core 0, and the online feeds.
#include "torv_impl/guarded_call.h"
#include "torv_impl/torv_impl.h"
#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

// Omni tasks always run on core 0, whatever the request names.
lm_model::LmInput OmniInput(const torv_request_s& request, std::function<bool()> should_stop) {
  // Each stage builds a fresh LmInput carrying only the stop callback, the backend and the
  // priority, then sets whatever else it needs on top.
  lm_model::LmInput lm_input;
  lm_input.should_stop_ = std::move(should_stop);
  lm_input.infer_param_.backends = {TorvImpl::GetInferBackend(TORV_BACKEND_CORE0)};
  lm_input.infer_param_.priority = TorvImpl::GetInferPriority(request.priority);
  return lm_input;
}

}  // namespace

// Refusals come in this order: gate admission, then engine kind, then the shape of the input. Each
// returns -1 before instance 0 is held or the model is touched.
int TorvImpl::TorvOmni(const torv_input_s* input, const void* userdata) {
  const CallGate::Admission admitted = gate_.Enter("torv_omni");
  if (!admitted || !AcceptOmniEngine("torv_omni") ||
      !AcceptSingleRequestInput(input, "torv_omni")) {
    return -1;
  }
  // The holder lives until return, so it spans all three stages and the Reset in TorvOmniInner.
  const auto instance = HoldInstance(0);
  // The stages share one heap copy of the input struct rather than the caller's pointer.
  return TorvOmniInner(std::make_shared<torv_input_s>(*input), userdata);
}

int TorvImpl::TorvOmniInner(std::shared_ptr<torv_input_s> input, const void* userdata) {
  // Every stage reads only requests[0], so any other count is refused here.
  if (input->request_num != 1) {
    TORV_LOG_ERROR(kTag, "Now pelko only support request_num 1 !");
    return -1;
  }
  // The epoch is read once, and the same callback goes to all three stages, so they share one stop
  // condition.
  const std::function<bool()> should_stop =
      StopRequested(abort_epoch_.load(std::memory_order_relaxed));
  // The stages run inside a lambda so that every early failure still reaches the Reset below. The
  // order is fixed: media and conversation first, then prefill, which produces text, then decode,
  // which continues from that text.
  const int rc = [&] {
    if (TorvOmniProcess(input, userdata, should_stop) != 0) {
      TORV_LOG_ERROR(kTag, "Failed to TorvOmniProcess");
      return -1;
    }
    // Prefill fills this string and decode receives it, so the text carries over from one stage to
    // the next.
    std::string text;
    if (TorvOmniTextPrefill(input, userdata, text, should_stop) != 0) {
      TORV_LOG_ERROR(kTag, "Failed to TorvInferPrefill");
      return -1;
    }
    if (TorvOmniTextDecode(input, userdata, text, should_stop) != 0) {
      TORV_LOG_ERROR(kTag, "Failed to TorvInferDecode");
      return -1;
    }
    return 0;
  }();
  // The next conversation starts clean, also after a failed one: the media, flags and cache
  // windows a failure left would otherwise reach its answer.
  CallGuarded("Reset", [&] { models_[0]->Reset(); });
  return rc;
}

int TorvImpl::TorvOmniProcess(std::shared_ptr<torv_input_s> input, const void* /*userdata*/,
                              const std::function<bool()>& should_stop) {
  const torv_request_s& r = input->requests[0];
  lm_model::LmInput lm_input = OmniInput(r, should_stop);
  // A null conversation path is passed as a one-space string and never as null.
  lm_input.conversation_path_ = r.conversation_path != nullptr ? r.conversation_path : " ";
  // rc stays -1 unless the model call returns, so a call that does not complete counts as a
  // failure.
  int rc = -1;
  CallGuarded("DoOmniProcess", [&] { rc = models_[0]->DoOmniProcess(lm_input); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to DoOmniProcess");
    return -1;
  }
  return 0;
}

int TorvImpl::TorvOmniTextPrefill(std::shared_ptr<torv_input_s> input, const void* userdata,
                                  std::string& text, const std::function<bool()>& should_stop) {
  const torv_request_s& r = input->requests[0];
  const lm_model::LmInput lm_input = OmniInput(r, should_stop);
  int rc = -1;
  CallGuarded("DoPrefill", [&] { rc = models_[0]->DoPrefill(lm_input, text); });
  // The prefill result, the request id and the text go to ReportPrefill, and its return becomes
  // the stage result.
  return ReportPrefill(rc, r.request_id, text, userdata);
}

int TorvImpl::TorvOmniTextDecode(std::shared_ptr<torv_input_s> input, const void* userdata,
                                 std::string& text, const std::function<bool()>& should_stop) {
  const torv_request_s& r = input->requests[0];
  // Decode uses the same model 0 and the text left by prefill.
  return RunDecodeLoop(*models_[0], OmniInput(r, should_stop), r.request_id, userdata, text);
}

int TorvImpl::TorvOmniFeedVideoOnline(const uint8_t* y_data, const uint8_t* uv_data, int width,
                                      int height) {
  const CallGate::Admission admitted = gate_.Enter("torv_omni_feed_video_online");
  if (!admitted || !AcceptOmniEngine("torv_omni_feed_video_online")) return -1;
  // Both plane pointers and a positive size are required. The check runs before HoldInstance, so a
  // rejected frame never waits for instance 0.
  if (y_data == nullptr || uv_data == nullptr || width <= 0 || height <= 0) {
    TORV_LOG_ERROR(kTag, "video frame rejected: planes {} and {}, size {} x {}", fmt::ptr(y_data),
                   fmt::ptr(uv_data), width, height);
    return -1;
  }
  const auto instance = HoldInstance(0);
  int rc = -1;
  CallGuarded("LoadVideoOnline",
              [&] { rc = models_[0]->LoadVideoOnline(y_data, uv_data, width, height); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to LoadVideoOnline");
    return -1;
  }
  return 0;
}

int TorvImpl::TorvOmniFeedAudioOnline(const float* samples, int count) {
  const CallGate::Admission admitted = gate_.Enter("torv_omni_feed_audio_online");
  if (!admitted || !AcceptOmniEngine("torv_omni_feed_audio_online")) return -1;
  // A count of zero is accepted even when samples is null. A count of 5 with null samples is
  // refused, and so is a count of -1.
  if (count < 0 || (count > 0 && samples == nullptr)) {
    TORV_LOG_ERROR(kTag, "audio rejected: {} samples at {}", count, fmt::ptr(samples));
    return -1;
  }
  const auto instance = HoldInstance(0);
  int rc = -1;
  CallGuarded("LoadAudioOnline", [&] { rc = models_[0]->LoadAudioOnline(samples, count); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to LoadAudioOnline");
    return -1;
  }
  return 0;
}

// Neither text pointer is checked here; both pass to LoadTextOnline as given.
int TorvImpl::TorvOmniFeedTextOnline(const char* system_text, const char* user_text) {
  const CallGate::Admission admitted = gate_.Enter("torv_omni_feed_text_online");
  if (!admitted || !AcceptOmniEngine("torv_omni_feed_text_online")) return -1;
  const auto instance = HoldInstance(0);
  int rc = -1;
  CallGuarded("LoadTextOnline", [&] { rc = models_[0]->LoadTextOnline(system_text, user_text); });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to LoadTextOnline");
    return -1;
  }
  return 0;
}

}  // namespace torv::torv_impl
