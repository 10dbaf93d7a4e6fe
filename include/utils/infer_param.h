// Scheduling of one accelerator task, as requests carry it down to the model manager.
#pragma once

#include <cstdint>
#include <vector>

namespace torv::utils {

// Internal twin of torv_infer_backend_e: 1 any core, 2..5 cores 0..3.
enum InferBackend : int32_t {
  kBackendNone = 0,
  kBackendDefault = 1,
  kBackendCore0 = 2,
  kBackendCore1 = 3,
  kBackendCore2 = 4,
  kBackendCore3 = 5,
};

struct InferParam {
  int32_t priority = 0;
  int32_t sched_device = 0;
  int32_t sched_id = 0;
  std::vector<InferBackend> backends;
};

}  // namespace torv::utils
