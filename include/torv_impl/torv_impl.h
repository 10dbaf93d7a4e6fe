// The engine object behind a torv_handle_t: owns the model instances, the result callback and the
// thread of the asynchronous request, and turns public requests into model calls.
//
// Threads: the caller's thread runs initialisation, teardown, perplexity, omni and the feeds, and
// drives torv_infer; every request of a generation call runs on a worker thread of its own (the
// callback is called from there, concurrently for several requests); torv_infer_async runs the
// same driver on async_thread_. Calls may come from several threads at once: a request holds its
// model instance from prefill to its last callback, so requests for one instance run one after the
// other; TorvDestroy refuses new calls and waits for those in progress. From the handle's own
// callback every call but TorvAbort is refused, since each would wait for the calling request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lm_model/lm_model_base.h"
#include "torv.h"
#include "torv_impl/call_gate.h"
#include "torv_impl/model_families.h"
#include "utils/infer_param.h"

namespace torv::torv_impl {

// What one generation worker gets: the call's input and the request (and instance) it serves.
struct TorvInputInner {
  std::shared_ptr<torv_input_s> input;
  int32_t request_id = 0;
  uint64_t abort_epoch = 0;  // the handle's abort count when the call started
};

class TorvImpl {
 public:
  TorvImpl() = default;
  TorvImpl(const TorvImpl&) = delete;
  TorvImpl& operator=(const TorvImpl&) = delete;
  ~TorvImpl();

  // Initialisation and teardown.
  int TorvInit(const torv_common_params_s* params, torv_callback_t callback);
  int TorvInitInner(const torv_common_params_s* params, int index);
  int TorvDestroy();

  // Generation.
  int TorvInfer(const torv_input_s* input, const void* userdata);
  int TorvInferAsync(const torv_input_s* input, const void* userdata);

  // Omni model, its online feeds, and perplexity.
  int TorvOmni(const torv_input_s* input, const void* userdata);
  int TorvOmniFeedVideoOnline(const uint8_t* y_data, const uint8_t* uv_data, int width, int height);
  int TorvOmniFeedAudioOnline(const float* samples, int count);
  int TorvOmniFeedTextOnline(const char* system_text, const char* user_text);
  int TorvPpl(const torv_input_s* input, const void* userdata);

  // Stops the answers running now at their next token boundary; any thread, any time.
  int TorvAbort();

  static utils::InferBackend GetInferBackend(const torv_infer_backend_e& backend);
  static int GetInferPriority(const torv_priority_s& priority);

 private:
  using Callback = std::function<void(torv_result_s*, torv_state_e, void*)>;

  int TorvInferInner(std::shared_ptr<torv_input_s> input, const void* userdata);
  int TorvInferInnerThread(TorvInputInner inner, const void* userdata);
  int TorvInferPrefill(const TorvInputInner& inner, const void* userdata, std::string& text);
  int TorvInferDecode(const TorvInputInner& inner, const void* userdata, std::string& text);

  int TorvOmniInner(std::shared_ptr<torv_input_s> input, const void* userdata);
  // should_stop tells whether torv_abort was called since the conversation started.
  int TorvOmniProcess(std::shared_ptr<torv_input_s> input, const void* userdata,
                      const std::function<bool()>& should_stop);
  int TorvOmniTextPrefill(std::shared_ptr<torv_input_s> input, const void* userdata,
                          std::string& text, const std::function<bool()>& should_stop);
  int TorvOmniTextDecode(std::shared_ptr<torv_input_s> input, const void* userdata,
                         std::string& text, const std::function<bool()>& should_stop);

  int TorvPplInner(std::shared_ptr<torv_input_s> input, const void* userdata);
  int TorvPplPrefill(std::shared_ptr<torv_input_s> input, const void* userdata);

  // Reports a prefill: START with its text, or one ERROR after "Failed to DoPrefill".
  int ReportPrefill(int rc, int32_t request_id, const std::string& text, const void* userdata);

  // The decode loop shared by generation and omni: RUNNING per piece, then FINISH or ERROR.
  int RunDecodeLoop(lm_model::LmModelBase& model, const lm_model::LmInput& lm_input,
                    int32_t request_id, const void* userdata, std::string& text);

  // True once torv_abort was called after the request that holds this epoch started.
  std::function<bool()> StopRequested(uint64_t epoch) const;

  // Rejects what no road can serve, before anything runs; logs the reason.
  bool AcceptGenerationInput(const torv_input_s* input) const;
  bool AcceptRequestKind(const torv_request_s& request, int32_t index) const;
  bool AcceptSingleRequestInput(const torv_input_s* input, const char* road) const;
  bool AcceptOmniEngine(const char* road) const;

  // Wraps a prompt in the model type's system part, user prefix and assistant prefix.
  bool WrapPrompt(const char* prompt, std::string& wrapped) const;
  // Hands the request's text to the model by the road given. False after a line when the road
  // is not served.
  bool PutPrompt(PromptRoad road, const std::shared_ptr<torv_input_s>& input,
                 const torv_request_s& request, lm_model::LmInput& lm_input) const;

  void Notify(int32_t request_id, const std::string& text, torv_state_e state,
              const torv_model_performance_s* performance, const void* userdata) const;

  // Holds model instance `index` for one request; waits while another request holds it.
  std::unique_lock<std::mutex> HoldInstance(size_t index) const;

  std::vector<std::shared_ptr<lm_model::LmModelBase>> models_;
  // One per instance of models_, held by the request that runs on it.
  std::vector<std::unique_ptr<std::mutex>> instance_busy_;
  Callback callback_;
  std::thread async_thread_;
  std::mutex async_mutex_;  // orders the joins and starts of async_thread_
  CallGate gate_;
  const ModelFamily* family_ = nullptr;  // set by TorvInit
  int32_t model_type_ = 0;
  int32_t input_kind_ = 0;
  bool ready_ = false;  // set when TorvInit succeeded; requests are refused before
  // Counts torv_abort calls. A request stops when the count moved since it started; relaxed
  // ordering is enough, as the flag carries no data.
  std::atomic<uint64_t> abort_epoch_{0};
};

}  // namespace torv::torv_impl
