// A torv_ppl request from a few options, and the result file the run leaves in the working
// directory.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/requests.h"
#include "support/streamed_answer.h"
#include "torv.h"

namespace torv::testing {

// What a torv_ppl request asks for.
struct PplOptions {
  int32_t max_length = 4;
  int32_t stride = 2;
  int32_t text_data_num = 0;
  bool resume = false;
  bool clear_history = false;
  std::string testcase = "corpus";
  std::string zrm_path = "model.zrm";
};

inline PplOptions Windows(int32_t max_length, int32_t stride, int32_t text_data_num = 0) {
  PplOptions options;
  options.max_length = max_length;
  options.stride = stride;
  options.text_data_num = text_data_num;
  return options;
}

// torv_ppl on the engine with this text; the callbacks go to answer.
inline int32_t ScoreText(torv_handle_t handle, const std::string& text, const PplOptions& options,
                         Answer& answer) {
  torv_ppl_params_s params{};
  params.resume = options.resume;
  params.text_data_num = options.text_data_num;
  params.max_length = options.max_length;
  params.stride = options.stride;
  params.ppl_testcase = options.testcase.c_str();
  params.zrm_path = options.zrm_path.c_str();
  torv_request_s request = PromptRequest(0, text.c_str());
  request.clear_history = options.clear_history;
  request.ppl = &params;
  const torv_input_s input{1, &request};
  answer.handle = handle;
  return torv_ppl(handle, &input, &answer);
}

// The result file of a run in the working directory, parsed; null when there is none.
inline nlohmann::json ReadPplResult(const PplOptions& options) {
  std::ifstream in(options.testcase + ".ppl.json", std::ios::binary);
  if (!in) return nlohmann::json();
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace torv::testing
