// InternVL engines through the C interface, and the answers of several requests of one call.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/internvl_bundle.h"
#include "support/streamed_answer.h"
#include "support/temp_dir.h"
#include "torv.h"

namespace torv::testing {

// A suite of tests on one random bundle, built once for the suite.
class InternVlBundleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildBundle(BundleOptions{}); }
  static void BuildBundle(const BundleOptions& options) {
    dir_ = new TempDir();
    bundle_ = new InternVlBundle(BuildInternVlBundle(*dir_, options));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete dir_;
  }

  inline static TempDir* dir_ = nullptr;
  inline static InternVlBundle* bundle_ = nullptr;
};

// An InternVL engine on the configuration, greedy, whose callbacks go to userdata's answers; null
// when it does not initialise (the handle of the failed initialisation destroyed).
inline torv_handle_t OpenInternVl(const std::string& config_path, torv_callback_t callback) {
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_INTERNVL;
  params.top_k = 1;
  params.config_path = config_path.c_str();
  torv_handle_t handle = nullptr;
  if (torv_init(&params, callback, &handle) != 0) {
    torv_destroy(&handle);
    return nullptr;
  }
  return handle;
}

// The answers of the requests of one call, by request id; the callback may run on four threads.
struct Answers {
  std::mutex mutex;
  std::map<int32_t, Answer> by_request;
  size_t stop_after = 0;  // torv_abort once `requests` answers have this many pieces; 0: never
  size_t requests = 1;
  size_t answered = 0;
  torv_handle_t handle = nullptr;

  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<Answers*>(userdata);
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      Answer& answer = self->by_request[result->request_id];
      answer.states.push_back(state);
      if (state == TORV_STATE_START || state == TORV_STATE_RUNNING) {
        answer.pieces.push_back(result->text);
        stop = answer.pieces.size() == self->stop_after && ++self->answered == self->requests;
      }
      if (state == TORV_STATE_FINISH) answer.performance = result->performance;
    }
    if (stop) torv_abort(self->handle);
  }
};

// An image request (input_type 2) for one picture file.
struct ImageRequest {
  torv_image_s image{};
  torv_request_s request{};

  ImageRequest(int32_t id, const std::string& path, const std::string& prompt)
      : path_(path), prompt_(prompt) {
    image.images_path = path_.c_str();
    request.request_id = id;
    request.input_type = TORV_INPUT_IMAGE;
    request.prompt = prompt_.c_str();
    request.images = &image;
    request.count = 1;
  }

 private:
  std::string path_;
  std::string prompt_;
};

}  // namespace torv::testing
