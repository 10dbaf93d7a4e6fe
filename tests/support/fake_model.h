// Test doubles of the model interface and the hooks that put them behind the C interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lm_model/lm_model_base.h"
#include "lm_model/lm_model_factory.h"
#include "torv.h"

namespace torv::testing {

// What a FakeModel answers. Decoding yields `pieces` one by one; the answer ends after the last.
struct FakeScript {
  int init_rc = 0;
  int prefill_rc = 0;
  bool prefill_throws = false;
  std::string prefill_text = "first";
  std::vector<std::string> pieces;
  // The text of the step that ends the answer: what a streaming decoder still held back.
  std::string held_back;
  int fail_decode_at = -1;  // index of the DoDecode call that fails
  int ppl_rc = 0;
  int omni_process_rc = 0;
  int feed_rc = 0;
  // Called early in DoPrefill with the instance's LmInput (to block, count, ...).
  std::function<void(const lm_model::LmInput&)> on_prefill;
};

// A recording model. Calls come from engine threads; everything recorded is guarded.
class FakeModel : public lm_model::LmModelBase {
 public:
  explicit FakeModel(FakeScript script) : script_(std::move(script)) {}

  int Init(const lm_model::LmParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lm_params_ = params;
    calls_.push_back("Init(LmParams)");
    return script_.init_rc;
  }
  int Init(const lm_model::OmniParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    omni_params_ = params;
    calls_.push_back("Init(OmniParams)");
    return script_.init_rc;
  }
  int Init(const std::string& config_path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    config_path_ = config_path;
    calls_.push_back("Init(config)");
    return script_.init_rc;
  }
  int Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Reset");
    decoded_ = 0;
    return 0;
  }
  // Recorded before the hook runs, so that a prefill that blocks in it already shows in Calls().
  int DoPrefill(const lm_model::LmInput& input, std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("DoPrefill");
    }
    if (script_.on_prefill) script_.on_prefill(input);
    std::lock_guard<std::mutex> lock(mutex_);
    decoded_ = 0;
    prefill_inputs_.push_back(input);
    if (script_.prefill_throws) throw std::runtime_error("prefill exploded");
    text = script_.prefill_text;
    return script_.prefill_rc;
  }
  int DoPrefillPpl(const lm_model::LmInput& input) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("DoPrefillPpl");
    prefill_inputs_.push_back(input);
    return script_.ppl_rc;
  }
  int DoOmniProcess(const lm_model::LmInput& input) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("DoOmniProcess");
    omni_inputs_.push_back(input);
    return script_.omni_process_rc;
  }
  int LoadVideoOnline(const uint8_t* y, const uint8_t* uv, int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("LoadVideoOnline");
    video_ = {y, uv, width, height};
    return script_.feed_rc;
  }
  int LoadAudioOnline(const float* samples, int count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("LoadAudioOnline");
    audio_samples_ = samples;
    audio_count_ = count;
    return script_.feed_rc;
  }
  int LoadTextOnline(const char* system_text, const char* user_text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("LoadTextOnline");
    system_text_ = system_text ? system_text : "<null>";
    user_text_ = user_text ? user_text : "<null>";
    return script_.feed_rc;
  }
  int DoDecode(const lm_model::LmInput& input, std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("DoDecode");
    decode_inputs_.push_back(input);
    if (static_cast<int>(decoded_) == script_.fail_decode_at) return -1;
    text = decoded_ < script_.pieces.size() ? script_.pieces[decoded_] : script_.held_back;
    ++decoded_;
    return 0;
  }
  // After the pieces, one more decode yields the end token, whose text is never reported. Without
  // pieces the answer ends right after prefill, as when prefill itself produced the end token.
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!script_.pieces.empty() && decoded_ <= script_.pieces.size()) return false;
    performance.prefill_token_num = kPrefillTokens;
    performance.decode_token_num = static_cast<int64_t>(decoded_);
    return true;
  }

  // An answer stopped early reports what it did, marked by a negative prefill count.
  void FillPerformance(torv_model_performance_s& performance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    performance.prefill_token_num = -kPrefillTokens;
    performance.decode_token_num = static_cast<int64_t>(decoded_);
  }

  static constexpr int64_t kPrefillTokens = 7;

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<lm_model::LmInput> PrefillInputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prefill_inputs_;
  }
  std::vector<lm_model::LmInput> DecodeInputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decode_inputs_;
  }
  std::vector<lm_model::LmInput> OmniInputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return omni_inputs_;
  }

  struct Video {
    const uint8_t* y = nullptr;
    const uint8_t* uv = nullptr;
    int width = 0;
    int height = 0;
  };

  FakeScript script_;
  lm_model::LmParams lm_params_;
  lm_model::OmniParams omni_params_;
  std::string config_path_;
  Video video_;
  const float* audio_samples_ = nullptr;
  int audio_count_ = 0;
  std::string system_text_;
  std::string user_text_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<lm_model::LmInput> prefill_inputs_;
  std::vector<lm_model::LmInput> decode_inputs_;
  std::vector<lm_model::LmInput> omni_inputs_;
  size_t decoded_ = 0;
};

}  // namespace torv::testing
