/*
 * Decides which backends a request runs on, given the cores configured for its stage.
 */
#include "lm_model/internvl_model/backend_selection.h"

#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "InternVlModel";

}  // namespace

bool SelectBackends(const std::vector<int32_t>& cores, utils::InferParam& param) {
  // One core with no backend named in the request is refused; with no cores at all the request is
  // left unchanged.
  if (cores.size() == 1 && param.backends.empty()) {
    TORV_LOG_ERROR(kTag, "the request names no backend to run on");
    return false;
  }
  // Two or more cores always replace the request's backends. A single core replaces them only when
  // the first named backend is below core 0; otherwise the request's own core choice stands.
  if (cores.size() >= 2 || (cores.size() == 1 && param.backends.front() < utils::kBackendCore0)) {
    param.backends.clear();
    for (const int32_t core : cores) {
      param.backends.push_back(static_cast<utils::InferBackend>(core));
    }
  }
  return true;
}

}  // namespace torv::lm_model
