// What an engine called back for one request through the C interface, for the integration tests
// that drive real models: the states, the pieces of text and the performance record, with a stop
// (torv_abort) after a number of pieces.
#pragma once

#include <string>
#include <vector>

#include "torv.h"

namespace torv::testing {

struct Answer {
  std::vector<std::string> pieces;  // START and RUNNING texts, in order
  std::vector<torv_state_e> states;
  torv_model_performance_s performance{};
  torv_handle_t handle = nullptr;
  size_t stop_after = 0;  // 0: let the answer end by itself

  std::string Text() const {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
  }
  bool EndedWith(torv_state_e state) const { return !states.empty() && states.back() == state; }

  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<Answer*>(userdata);
    self->states.push_back(state);
    if (state == TORV_STATE_START || state == TORV_STATE_RUNNING) {
      self->pieces.push_back(result->text);
      if (self->pieces.size() == self->stop_after) torv_abort(self->handle);
    }
    if (state == TORV_STATE_FINISH) self->performance = result->performance;
  }
};

}  // namespace torv::testing
