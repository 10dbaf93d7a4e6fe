// What a model kind provides: a factory that checks a model of its kind (hyperparameters,
// tensors, weights) when its pack loads, and an executor that runs that model on a task's
// memory. Kinds are found by name in the registry (kind_registry.cpp).
//
// Threads: one executor serves every task of its model, and tasks of one model may run on
// several cores at once, so Run must not change the executor. Run is called on a core's thread
// and may spread its work over the shared pool with ParallelFor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/pack_parser.h"

namespace zr::host {

// One tensor of a run: at least the tensor's aligned size, inside one live allocation.
struct Buffer {
  uint8_t* data;
  uint64_t size;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Returns ZR_OK or ZR_ERR_EXECUTION (after one log line).
  virtual int32_t Run(const std::vector<Buffer>& inputs,
                      const std::vector<Buffer>& outputs) const = 0;
};

// Makes the executor of a model, or returns null with *error naming what does not fit the kind.
// The model's weight views stay valid as long as the pack's mapping, which the model holds.
using ExecutorFactory = std::unique_ptr<Executor> (*)(const ModelDesc& model, std::string* error);

// The factory of a kind, or null for a kind this runtime does not know.
ExecutorFactory FindKind(const std::string& kind);

}  // namespace zr::host
