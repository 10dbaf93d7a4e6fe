// The figures of one answer: its prefill, and its decode steps since that prefill.
//
// Threads: the thread that drives the model.
#pragma once

#include <cstdint>

#include "torv.h"

namespace torv::lm_model {

class AnswerTimer {
 public:
  void StartPrefill();
  // tokens: what the prefill counts as processed (whole chunks, padding included). Forgets the
  // decode figures: they belong to the answer the prefill starts.
  void EndPrefill(double tokens);
  // The first step after a prefill starts the decode clock.
  void CountDecodeStep();

  // The prefill figures, and the decode figures once a step ran.
  void Fill(torv_model_performance_s& performance) const;

  double prefill_tokens() const { return prefill_tokens_; }
  double prefill_cost_ms() const { return prefill_cost_ms_; }
  double prefill_speed() const { return prefill_speed_; }
  double decode_steps() const { return decode_steps_; }

 private:
  int64_t prefill_start_us_ = 0;
  double prefill_tokens_ = 0;
  double prefill_cost_ms_ = 0;
  double prefill_speed_ = 0;
  int64_t decode_start_us_ = 0;
  double decode_steps_ = 0;
};

}  // namespace torv::lm_model
