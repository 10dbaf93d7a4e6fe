/*
 * Measures prefill and decode throughput on a monotonic clock. StartPrefill stamps a start time.
 * EndPrefill turns it into a token count, a cost in milliseconds and tokens per second, then
 * resets decode counting. The next CountDecodeStep starts the decode clock, and Fill copies
 * everything into the performance record, timing decode up to the moment Fill runs.
 */
#include "lm_model/common/answer_timer.h"

#include <chrono>

namespace torv::lm_model {
namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void AnswerTimer::StartPrefill() { prefill_start_us_ = NowMicros(); }

void AnswerTimer::EndPrefill(double tokens) {
  const int64_t elapsed = NowMicros() - prefill_start_us_;
  // A zero elapsed time keeps the earlier prefill figures instead of dividing by zero; e.g. 512
  // tokens over 250000 us give 250 ms and 2048 tokens/s.
  if (elapsed > 0) {
    prefill_tokens_ = tokens;
    prefill_cost_ms_ = static_cast<double>(elapsed) / 1000.0;
    prefill_speed_ = prefill_tokens_ / prefill_cost_ms_ * 1000.0;
  }
  decode_start_us_ = 0;
  decode_steps_ = 0;
}

void AnswerTimer::CountDecodeStep() {
  // The decode clock starts at the first step, so the gap after EndPrefill is not counted.
  if (decode_steps_ == 0) decode_start_us_ = NowMicros();
  decode_steps_ += 1;
}

void AnswerTimer::Fill(torv_model_performance_s& performance) const {
  performance.prefill_token_num = static_cast<int64_t>(prefill_tokens_);
  performance.prefill_speed = prefill_speed_;
  performance.prefill_cost_ms = prefill_cost_ms_;
  const int64_t now = NowMicros();
  // With no decode step yet, the decode fields keep whatever the caller put there.
  if (decode_start_us_ == 0 || now <= decode_start_us_ || decode_steps_ == 0) return;
  const double elapsed_ms = static_cast<double>(now - decode_start_us_) / 1000.0;
  performance.decode_token_num = static_cast<int64_t>(decode_steps_);
  // E.g. 20 steps over 400 ms give 50 tokens/s and 20 ms per token.
  performance.decode_speed = decode_steps_ / elapsed_ms * 1000.0;
  performance.decode_cost_per_token_ms = elapsed_ms / decode_steps_;
}

}  // namespace torv::lm_model
