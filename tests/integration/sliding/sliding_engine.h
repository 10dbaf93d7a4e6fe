// A DeepSeek or InternLM engine driven through the C interface, with a view of its model: while
// the engine initialises, the factory makes the family's real model inside a recorder that notes
// every token the model produces, which the callback's text alone cannot tell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm_model/deepseek_model.h"
#include "lm_model/internlm_model.h"
#include "lm_model/lm_model_factory.h"
#include "support/requests.h"
#include "support/streamed_answer.h"
#include "torv.h"

namespace torv::testing {

// The family's model, called through as the facade calls it, noting its tokens.
class RecordedModel final : public lm_model::LmModelBase {
 public:
  explicit RecordedModel(std::shared_ptr<lm_model::SlidingModel> model)
      : model_(std::move(model)) {}

  int Init(const lm_model::LmParams& params) override {
    // The facade sets the sampling parameters of the object it created before Init.
    model_->sampling_params_ = sampling_params_;
    return model_->Init(params);
  }
  int Reset() override { return model_->Reset(); }
  int DoPrefill(const lm_model::LmInput& input, std::string& text) override {
    answers_.emplace_back();
    const int rc = model_->DoPrefill(input, text);
    if (rc == 0) {
      answers_.back().push_back(model_->last_token());
      const zrDNNTensor& ids = (*model_->pack_models().prefill_inputs)[0];
      const auto* first = static_cast<const int32_t*>(ids.mem.virt_addr);
      last_chunk_ids_.assign(first, first + ids.props.valid_shape[1]);
    }
    return rc;
  }
  int DoPrefillPpl(const lm_model::LmInput& input) override { return model_->DoPrefillPpl(input); }
  int DoDecode(const lm_model::LmInput& input, std::string& text) override {
    const int rc = model_->DoDecode(input, text);
    if (rc == 0) answers_.back().push_back(model_->last_token());
    return rc;
  }
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override {
    return model_->ReachedEndOfSentence(performance);
  }
  void FillPerformance(torv_model_performance_s& performance) override {
    model_->FillPerformance(performance);
  }

  // The model itself, also for the steps a test drives between requests.
  lm_model::SlidingModel& model() const { return *model_; }
  // Per prefill, its token and then the token of every decode step that succeeded.
  const std::vector<std::vector<int32_t>>& answers() const { return answers_; }
  // The ids of the last prefill's last chunk, padding first.
  const std::vector<int32_t>& last_chunk_ids() const { return last_chunk_ids_; }

 private:
  std::shared_ptr<lm_model::SlidingModel> model_;
  std::vector<std::vector<int32_t>> answers_;
  std::vector<int32_t> last_chunk_ids_;
};

struct EngineOptions {
  torv_model_type_e type = TORV_MODEL_DEEPSEEK;
  std::string pack;
  std::string tokenizer;
  bool lm_flag = false;
};

// An engine with greedy sampling, destroyed with the object.
class SlidingEngine {
 public:
  explicit SlidingEngine(const EngineOptions& options) {
    lm_model::LmModelFactory::SetCreatorForTesting(
        [this](lm_model::LmModelType type) -> std::shared_ptr<lm_model::LmModelBase> {
          std::shared_ptr<lm_model::SlidingModel> model;
          if (type == lm_model::kLmModelDeepSeek) {
            model = std::make_shared<lm_model::DeepSeekModel>();
          } else if (type == lm_model::kLmModelInternlm) {
            model = std::make_shared<lm_model::InternlmModel>();
          } else {
            return nullptr;
          }
          model_ = std::make_shared<RecordedModel>(model);
          return model_;
        });
    torv_common_params_s params = torv_create_default_param();
    params.model_type = options.type;
    params.top_k = 1;
    params.zrm_path = options.pack.c_str();
    params.tokenizer_path = options.tokenizer.c_str();
    params.lm_flag = options.lm_flag;
    init_rc_ = torv_init(&params, &Answer::Callback, &handle_);
    lm_model::LmModelFactory::SetCreatorForTesting(nullptr);
  }
  ~SlidingEngine() { torv_destroy(&handle_); }
  SlidingEngine(const SlidingEngine&) = delete;
  SlidingEngine& operator=(const SlidingEngine&) = delete;

  int32_t init_rc() const { return init_rc_; }
  torv_handle_t handle() const { return handle_; }
  const RecordedModel& model() const { return *model_; }

  // One request through torv_infer.
  Answer Ask(torv_request_s request, size_t stop_after = 0) {
    Answer answer;
    answer.handle = handle_;
    answer.stop_after = stop_after;
    const torv_input_s input{1, &request};
    EXPECT_EQ(torv_infer(handle_, &input, &answer), 0);
    return answer;
  }

 private:
  torv_handle_t handle_ = nullptr;
  int32_t init_rc_ = -1;
  std::shared_ptr<RecordedModel> model_;
};

// A request through DeepSeek's chat template; system or prompt may be null.
inline torv_request_s ChatRequest(const std::string& chat_template, const char* system,
                                  const char* prompt, bool clear_history = false) {
  torv_request_s request = PromptRequest(0, prompt);
  request.system_prompt = system;
  request.chat_template = chat_template.c_str();
  request.clear_history = clear_history;
  return request;
}

}  // namespace torv::testing
