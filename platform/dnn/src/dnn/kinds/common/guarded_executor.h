// What the encoder kinds' executors share around their forward pass: a run that runs out of
// memory ends in one error line naming the model and what it was given instead of an exception,
// and a step that fails ends the run with one line naming the step.
//
// Threads: as Executor: Run may be called for several tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dnn/kinds/executor.h"

namespace zr::host::kinds {

class GuardedExecutor : public Executor {
 public:
  int32_t Run(const std::vector<Buffer>& inputs, const std::vector<Buffer>& outputs) const final;

 protected:
  // `workload` completes "out of memory for ..." (e.g. "a tile of 1024 patches").
  GuardedExecutor(std::string model, std::string workload)
      : model_(std::move(model)), workload_(std::move(workload)) {}

  virtual int32_t Forward(const std::vector<Buffer>& inputs,
                          const std::vector<Buffer>& outputs) const = 0;

  // Logs "model '<model>': <step> failed"; returns ZR_ERR_EXECUTION.
  int32_t Fail(const char* step) const;

 private:
  const std::string model_;
  const std::string workload_;
};

}  // namespace zr::host::kinds
