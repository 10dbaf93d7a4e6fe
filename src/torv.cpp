// The exported C functions: each checks its pointer, forwards to the engine facade and turns a
// failure into one summary line and a return code. Nothing raised below gets past them.
#include "torv.h"

#include "torv_impl/guarded_call.h"
#include "torv_impl/torv_impl.h"
#include "utils/log.h"

namespace {

// kTag marks missing-pointer errors, and kRetCheckTag marks the summary line written after a
// failed engine call.
TORV_LOG_FILE_INIT();
constexpr const char* kTag = "Torv";
constexpr const char* kRetCheckTag = "ret_check";

using torv::torv_impl::TorvImpl;

// -1 is returned only for a missing pointer, before the engine is touched; every failure after
// that point returns 1.
constexpr int32_t kNullPointer = -1;
constexpr int32_t kFailed = 1;

// Runs one facade call and ends the failure chain with "{message}, error code: {rc}".
template <typename Call>
int32_t Forward(const char* failure_message, Call&& call) {
  // rc keeps -1 when the guarded call fails before returning, so the summary still has a code.
  // Example: TorvInfer returning 3 logs "torv infer failed, error code: 3" and returns 1.
  int rc = -1;
  if (torv::torv_impl::CallGuarded(failure_message, [&] { rc = call(); }) && rc == 0) return 0;
  TORV_LOG_ERROR(kRetCheckTag, "{}, error code: {}", failure_message, rc);
  return kFailed;
}

// The handle is the TorvImpl pointer that torv_init stored.
TorvImpl* Impl(torv_handle_t handle) { return static_cast<TorvImpl*>(handle); }

bool HandleGiven(torv_handle_t handle) {
  if (handle != nullptr) return true;
  TORV_LOG_ERROR(kTag, "handle is nullptr");
  return false;
}

}  // namespace

extern "C" {

torv_common_params_s torv_create_default_param(void) {
  // Value-initialised first, so every field not set below is zero.
  torv_common_params_s params{};
  params.model_type = TORV_MODEL_DEEPSEEK;
  params.reserved_int = 1024;
  params.top_k = 10;
  params.top_p = 0.95f;
  params.min_p = 0.05f;
  params.temperature = 0.8f;
  params.typical_p = 1.0f;
  params.min_keep = 10;
  params.penalty_last_n = 32;
  params.repeat_penalty = 1.0f;
  params.frequency_penalty = 0.0f;
  params.presence_penalty = 0.0f;
  return params;
}

int32_t torv_init(const torv_common_params_s* param, torv_callback_t callback,
                  torv_handle_t* handle) {
  // Both pointers are checked before anything is allocated, so nothing is written to *handle when
  // either is missing.
  if (param == nullptr) {
    TORV_LOG_ERROR(kTag, "param is nullptr");
    return kNullPointer;
  }
  if (handle == nullptr) {
    TORV_LOG_ERROR(kTag, "handle is nullptr");
    return kNullPointer;
  }
  TorvImpl* impl = nullptr;
  // When the allocation fails, *handle is left as the caller passed it.
  if (!torv::torv_impl::CallGuarded("allocating the engine", [&] { impl = new TorvImpl(); })) {
    TORV_LOG_ERROR(kRetCheckTag, "{}, error code: {}", "torv init failed", -1);
    return kFailed;
  }
  // Stored before initialisation runs: after a failure the caller still owns it to destroy.
  *handle = impl;
  // When this returns 1, *handle already holds the engine, so the caller must still call
  // torv_destroy.
  return Forward("torv init failed", [&] { return impl->TorvInit(param, callback); });
}

int32_t torv_infer(torv_handle_t handle, const torv_input_s* input, const void* userdata) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("torv infer failed", [&] { return Impl(handle)->TorvInfer(input, userdata); });
}

int32_t torv_infer_async(torv_handle_t handle, const torv_input_s* input, const void* userdata) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("torv infer failed",
                 [&] { return Impl(handle)->TorvInferAsync(input, userdata); });
}

int32_t torv_ppl(torv_handle_t handle, const torv_input_s* input, const void* userdata) {
  if (!HandleGiven(handle)) return kNullPointer;
  // Shares the infer failure message, so the log line alone does not tell a failed perplexity run
  // from a failed inference.
  return Forward("torv infer failed", [&] { return Impl(handle)->TorvPpl(input, userdata); });
}

int32_t torv_omni(torv_handle_t handle, const torv_input_s* input, const void* userdata) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("omni infer failed", [&] { return Impl(handle)->TorvOmni(input, userdata); });
}

int32_t torv_omni_feed_video_online(torv_handle_t handle, const torv_video_frame_s* frame) {
  if (!HandleGiven(handle)) return kNullPointer;
  // Only the frame pointer is checked here; its plane pointers and sizes go to the engine as they
  // are.
  if (frame == nullptr) {
    TORV_LOG_ERROR(kTag, "frame is nullptr");
    return kNullPointer;
  }
  return Forward("omni feed video online failed", [&] {
    return Impl(handle)->TorvOmniFeedVideoOnline(frame->y_data, frame->uv_data, frame->width,
                                                 frame->height);
  });
}

int32_t torv_omni_feed_audio_online(torv_handle_t handle, const float* samples, int32_t count) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("omni feed audio online failed",
                 [&] { return Impl(handle)->TorvOmniFeedAudioOnline(samples, count); });
}

int32_t torv_omni_feed_text_online(torv_handle_t handle, const char* system_text,
                                   const char* user_text) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("omni feed text online failed",
                 [&] { return Impl(handle)->TorvOmniFeedTextOnline(system_text, user_text); });
}

int32_t torv_abort(torv_handle_t handle) {
  if (!HandleGiven(handle)) return kNullPointer;
  return Forward("torv abort failed", [&] { return Impl(handle)->TorvAbort(); });
}

int32_t torv_destroy(torv_handle_t* handle) {
  // Both a null pointer to the handle and a null handle get -1, so calling destroy again after it
  // succeeded reports an error.
  if (handle == nullptr || *handle == nullptr) {
    TORV_LOG_ERROR(kTag, "handle is nullptr");
    return kNullPointer;
  }
  TorvImpl* impl = Impl(*handle);
  // Refused only from the handle's own callback, where the handle stays in use.
  const int32_t rc = Forward("torv destroy failed", [&] { return impl->TorvDestroy(); });
  // On refusal the engine stays alive and *handle unchanged, so the call can be repeated later
  // from outside the callback.
  if (rc != 0) return rc;
  // The destructor drops the callback and the model instances, whose destructors release
  // their accelerator memory and packs.
  torv::torv_impl::CallGuarded("releasing the engine", [&] { delete impl; });
  *handle = nullptr;
  return 0;
}

}  // extern "C"
