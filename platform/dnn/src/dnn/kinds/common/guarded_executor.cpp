/*
 * Wraps a subclass's forward pass so that running out of memory becomes a logged execution error,
 * and gives subclasses a one-line failure report.
 */
#include "dnn/kinds/common/guarded_executor.h"

#include <new>

#include "host/log.h"

namespace zr::host::kinds {

int32_t GuardedExecutor::Run(const std::vector<Buffer>& inputs,
                             const std::vector<Buffer>& outputs) const {
  try {
    return Forward(inputs, outputs);
  } catch (const std::bad_alloc&) {
    ZR_LOG_ERROR(kDnnTag, "model '{}': out of memory for {}", model_, workload_);
    return ZR_ERR_EXECUTION;
  }
}

int32_t GuardedExecutor::Fail(const char* step) const {
  ZR_LOG_ERROR(kDnnTag, "model '{}': {} failed", model_, step);
  return ZR_ERR_EXECUTION;
}

}  // namespace zr::host::kinds
