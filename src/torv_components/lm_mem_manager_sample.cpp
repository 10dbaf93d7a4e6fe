// The sampler's typed entry: the one place a logits row's element-type code meets the sampler.
#include "torv_components/lm_mem_manager.h"
#include "torv_components/sampler.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();

struct DoLmSampleInner {
  template <typename T>
  static int Run(const void* logits, int64_t offset, int64_t count, SamplingParams&& params,
                 float scale) {
    return DoSample(static_cast<const T*>(logits) + offset, count, std::move(params), scale);
  }
};

}  // namespace

int DoLmSample(int32_t code, const void* logits, int64_t offset, int64_t count,
               SamplingParams params, float scale) {
  return DispatchByDataType<DoLmSampleInner>(code, logits, offset, count, std::move(params), scale);
}

}  // namespace torv::torv_components
