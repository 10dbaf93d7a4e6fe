// One model of a pack run at a time, waited for by the request thread: the task's completion, on
// a runtime thread, flushes what the run wrote, releases the task and fulfils the promise the
// request thread waits on.
//
// Threads: Run on the one thread that drives the model; Complete on the runtime's completion
// thread, only while Run waits. Complete's last step wakes Run, after which the model may go.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::lm_model {

class BlockingInference {
 public:
  BlockingInference(utils::ModelManager& manager, const TorvLogTag& tag)
      : manager_(manager), tag_(tag) {}
  BlockingInference(const BlockingInference&) = delete;
  BlockingInference& operator=(const BlockingInference&) = delete;

  // Flushes the inputs (all of them when flush_inputs is empty) so that the run sees what the CPU
  // wrote, submits the model and waits. on_done is the model's completion callback, which ends in
  // Complete. 0, or -1 / the task's status after one error line.
  int32_t Run(const std::string& model_name, const utils::InferParam& param,
              const std::vector<int32_t>& flush_inputs,
              utils::ModelManager::TaskDoneCallback on_done);
  // Flushes the outputs (all of them when flush_outputs is empty) so that the CPU sees what the run
  // wrote, releases the task and lets Run return the status.
  void Complete(void* task, int32_t status, const std::string& model_name,
                const std::vector<int32_t>& flush_outputs);

 private:
  utils::ModelManager& manager_;
  const TorvLogTag& tag_;
  void* task_handle_ = nullptr;
  // Replaced before every submission, never while a task is in flight.
  std::promise<int32_t> task_done_;
};

}  // namespace torv::lm_model
