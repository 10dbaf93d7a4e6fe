// The perplexity road: one corpus scored on instance 0, results written by the model.
#include "torv_impl/guarded_call.h"
#include "torv_impl/torv_impl.h"
#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

// Null strings become empty ones: the model turns them into file names.
torv_ppl_params_s PplParams(const torv_ppl_params_s& given) {
  torv_ppl_params_s params = given;
  // Only the copy changes; the caller's struct keeps its null fields.
  if (params.ppl_testcase == nullptr) params.ppl_testcase = "";
  if (params.zrm_path == nullptr) params.zrm_path = "";
  return params;
}

}  // namespace

// Checks come in this order: gate, one request, a family that supports perplexity, then ppl
// parameters present. Only after all of them is instance 0 held.
int TorvImpl::TorvPpl(const torv_input_s* input, const void* userdata) {
  const CallGate::Admission admitted = gate_.Enter("torv_ppl");
  if (!admitted || !AcceptSingleRequestInput(input, "torv_ppl")) return -1;
  if (family_->perplexity == PromptRoad::kNone) {
    TORV_LOG_ERROR(kTag, "torv_ppl: the {} model has no perplexity evaluation", family_->name);
    return -1;
  }
  // PplParams dereferences this pointer, so a missing one is refused here.
  if (input->requests[0].ppl == nullptr) {
    TORV_LOG_ERROR(kTag, "torv_ppl: request 0 has no ppl parameters");
    return -1;
  }
  const auto instance = HoldInstance(0);
  return TorvPplInner(std::make_shared<torv_input_s>(*input), userdata);
}

int TorvImpl::TorvPplInner(std::shared_ptr<torv_input_s> input, const void* userdata) {
  if (input->request_num != 1) {
    TORV_LOG_ERROR(kTag, "Now pelko only support request_num 1 !");
    return -1;
  }
  if (TorvPplPrefill(input, userdata) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to TorvPplPrefill");
    return -1;
  }
  return 0;
}

int TorvImpl::TorvPplPrefill(std::shared_ptr<torv_input_s> input, const void* userdata) {
  const torv_request_s& r = input->requests[0];
  lm_model::LmModelBase& model = *models_[0];
  // A non-prompt input only logs a warning and returns -1, without notifying the caller.
  if (r.input_type != TORV_INPUT_PROMPT) {
    TORV_LOG_WARN(kTag, "now only support prompt input");
    return -1;
  }
  lm_model::LmInput lm_input;
  lm_input.type_ = input_kind_;
  lm_input.llm_input_.ppl_params_ = PplParams(*r.ppl);
  // PutPrompt fills the prompt according to the family's perplexity road. Its failure also returns
  // without a Notify.
  if (!PutPrompt(family_->perplexity, input, r, lm_input)) return -1;
  // Unlike the omni road, this one uses the backend that the request names.
  lm_input.infer_param_.backends = {GetInferBackend(r.backend)};
  lm_input.infer_param_.priority = GetInferPriority(r.priority);

  int rc = -1;
  CallGuarded("DoPrefillPpl", [&] {
    // The Reset runs inside the same guarded call, just before scoring, when either the request or
    // the family asks for it.
    if (r.clear_history || family_->reset_before_perplexity) model.Reset();
    rc = model.DoPrefillPpl(lm_input);
  });
  if (rc != 0) {
    TORV_LOG_ERROR(kTag, "Failed to DoPrefillPpl");
    // Only a failed scoring run is reported to the caller, as an error state with empty text.
    Notify(r.request_id, std::string(), TORV_STATE_ERROR, nullptr, userdata);
    return -1;
  }
  return 0;
}

}  // namespace torv::torv_impl
