// Drives the C interface with model doubles: installs a factory that makes FakeModels, and records
// every callback the engine makes.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model.h"
#include "support/requests.h"

namespace torv::testing {

// One callback as recorded: the text is copied into a std::string (or "<null>" when the engine
// passed none), and the thread id lets tests check which thread delivered the callback.
struct CallbackEvent {
  int32_t request_id;
  torv_state_e state;
  std::string text;
  torv_model_performance_s performance;
  void* userdata;
  std::thread::id thread;
};

// The userdata of every request in these tests; the static Callback files events into it.
class CallbackRecorder {
 public:
  // userdata must be the CallbackRecorder given with the request. The lock serialises callbacks
  // arriving from several engine threads, so events_ keeps their arrival order.
  static void Callback(torv_result_s* result, torv_state_e state, void* userdata) {
    auto* self = static_cast<CallbackRecorder*>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({result->request_id, state, result->text ? result->text : "<null>",
                             result->performance, userdata, std::this_thread::get_id()});
  }

  // Returns a copy taken under the lock, so callers can iterate while further callbacks keep
  // appending.
  std::vector<CallbackEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Filters one snapshot from Events(), keeping the arrival order of that request's events.
  std::vector<CallbackEvent> EventsOf(int32_t request_id) const {
    std::vector<CallbackEvent> out;
    for (const auto& event : Events()) {
      if (event.request_id == request_id) out.push_back(event);
    }
    return out;
  }
  // "S:first R:a R:b F:" — the states and texts of one request, for readable expectations.
  std::string Trace(int32_t request_id) const {
    std::string out;
    for (const auto& event : EventsOf(request_id)) {
      // Indexed by the state's value: 0 prints "S", 1 "F", 2 "R" and 3 "E". For example, states 0,
      // 2 and 1 with texts "first", "a" and "" give "S:first R:a F:".
      static const char* kStates[] = {"S", "F", "R", "E"};
      if (!out.empty()) out += ' ';
      out += std::string(kStates[event.state]) + ":" + event.text;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CallbackEvent> events_;
};

// Installs a factory of FakeModels for its lifetime; script_for decides each new model's script.
class FakeModelFactory {
 public:
  // Every model gets the same script, whatever its index.
  explicit FakeModelFactory(FakeScript script = {})
      : FakeModelFactory([script](int) { return script; }) {}
  explicit FakeModelFactory(std::function<FakeScript(int index)> script_for)
      : script_for_(std::move(script_for)) {
    // The creator captures this, so the factory must outlive every engine that can still create
    // models. The index given to script_for_ is the number of models made before, so the first
    // model gets 0.
    lm_model::LmModelFactory::SetCreatorForTesting([this](lm_model::LmModelType type) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto model = std::make_shared<FakeModel>(script_for_(static_cast<int>(models_.size())));
      models_.push_back(model);
      types_.push_back(type);
      return model;
    });
  }
  ~FakeModelFactory() { lm_model::LmModelFactory::SetCreatorForTesting(nullptr); }
  FakeModelFactory(const FakeModelFactory&) = delete;
  FakeModelFactory& operator=(const FakeModelFactory&) = delete;

  std::shared_ptr<FakeModel> Model(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // nullptr for an index no model has reached yet.
    return index < models_.size() ? models_[index] : nullptr;
  }
  size_t Created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return models_.size();
  }
  std::vector<lm_model::LmModelType> Types() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }

 private:
  std::function<FakeScript(int)> script_for_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeModel>> models_;
  std::vector<lm_model::LmModelType> types_;
};

// Parameters that every model type's initialisation accepts.
inline torv_common_params_s ParamsFor(torv_model_type_e type) {
  // Starts from the engine's defaults and fills in every path that any model type reads, so a
  // single set of parameters serves each type.
  torv_common_params_s params = torv_create_default_param();
  params.model_type = type;
  params.zrm_path = "model.zrm";
  params.tokenizer_path = "tokenizer";
  params.config_path = "internvl.json";
  params.vit_zrm_path = "vit.zrm";
  params.audio_zrm_path = "audio.zrm";
  params.text_zrm_path = "text.zrm";
  params.embed_tokens_path = "embed.bin";
  return params;
}

// An initialised handle, destroyed with the fixture.
class Engine {
 public:
  explicit Engine(torv_model_type_e type, torv_callback_t callback = &CallbackRecorder::Callback)
      : Engine(ParamsFor(type), callback) {}
  // torv_init writes the new handle through &handle_; its return code is kept for tests to check.
  Engine(const torv_common_params_s& params, torv_callback_t callback)
      : init_rc_(torv_init(&params, callback, &handle_)) {}
  ~Engine() {
    // Destroys the handle only when initialisation produced one.
    if (handle_ != nullptr) torv_destroy(&handle_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  torv_handle_t handle() const { return handle_; }
  torv_handle_t* handle_ptr() { return &handle_; }
  int32_t init_rc() const { return init_rc_; }

 private:
  // Declared before init_rc_, so it is set to nullptr before torv_init writes into it. Swapping
  // the two members would let this initialiser overwrite the handle.
  torv_handle_t handle_ = nullptr;
  int32_t init_rc_;
};

}  // namespace torv::testing
