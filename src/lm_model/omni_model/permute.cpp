#include "lm_model/omni_model/permute.h"

#include <array>
#include <cstring>
#include <limits>

#include "utils/log.h"
#include "utils/parallel_rows.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Innermost runs per thread at least: a patch block has 86 016 runs of 14 floats, and a thread
// started for fewer copies than this costs more than it saves.
constexpr int64_t kMinRunsPerThread = 8192;

// The threads keep their output index in a fixed array: a body that allocated could throw on a
// worker thread, where nothing would catch it.
constexpr size_t kMaxAxes = 16;

bool UsablePermutation(const std::vector<size_t>& shape, const std::vector<size_t>& perm) {
  if (shape.empty() || shape.size() != perm.size()) {
    TORV_LOG_ERROR(kTag, "cannot permute a tensor of {} axes by a permutation of {}", shape.size(),
                   perm.size());
    return false;
  }
  if (shape.size() > kMaxAxes) {
    TORV_LOG_ERROR(kTag, "cannot permute a tensor of {} axes, more than {}", shape.size(),
                   kMaxAxes);
    return false;
  }
  std::vector<bool> seen(perm.size(), false);
  for (const size_t axis : perm) {
    if (axis >= perm.size() || seen[axis]) {
      TORV_LOG_ERROR(kTag, "the axis {} appears twice or does not exist in a permutation of {}",
                     axis, perm.size());
      return false;
    }
    seen[axis] = true;
  }
  if (perm.back() != perm.size() - 1) {
    TORV_LOG_ERROR(kTag, "a permutation must keep the last axis last, not move axis {} there",
                   perm.back());
    return false;
  }
  size_t count = 1;
  for (const size_t extent : shape) {
    if (extent != 0 && count > std::numeric_limits<size_t>::max() / extent) {
      TORV_LOG_ERROR(kTag, "a tensor of {} axes is too large to permute", shape.size());
      return false;
    }
    count *= extent;
  }
  return true;
}

}  // namespace

std::vector<size_t> ComputeStrides(const std::vector<size_t>& shape) {
  std::vector<size_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

int32_t PermuteTensorFast(const float* src, float* dst, const std::vector<size_t>& shape,
                          const std::vector<size_t>& perm) {
  if (!UsablePermutation(shape, perm)) return -1;
  const size_t axes = shape.size();
  const std::vector<size_t> src_strides = ComputeStrides(shape);
  // Output axis k's extent and how far the source moves when its index grows by one.
  std::vector<size_t> out_shape(axes);
  std::vector<size_t> step(axes);
  size_t runs = 1;
  for (size_t k = 0; k < axes; ++k) {
    out_shape[k] = shape[perm[k]];
    step[k] = src_strides[perm[k]];
    if (k + 1 < axes) runs *= out_shape[k];
  }
  const size_t run = out_shape.back();
  if (run == 0 || runs == 0) return 0;
  const size_t run_bytes = run * sizeof(float);
  // The destination is written in order, so a block of runs is one contiguous stretch of it; the
  // source offset follows the leading output indices like an odometer.
  utils::ParallelRows(static_cast<int64_t>(runs), kMinRunsPerThread,
                      [&](int64_t first, int64_t last) {
                        std::array<size_t, kMaxAxes> index{};
                        size_t rest = static_cast<size_t>(first);
                        size_t from = 0;
                        for (size_t k = axes - 1; k-- > 0;) {
                          index[k] = rest % out_shape[k];
                          rest /= out_shape[k];
                          from += index[k] * step[k];
                        }
                        float* to = dst + static_cast<size_t>(first) * run;
                        for (int64_t o = first; o < last; ++o, to += run) {
                          std::memcpy(to, src + from, run_bytes);
                          for (size_t k = axes - 1; k-- > 0;) {
                            from += step[k];
                            if (++index[k] < out_shape[k]) break;
                            from -= step[k] * out_shape[k];
                            index[k] = 0;
                          }
                        }
                      });
  return 0;
}

}  // namespace torv::lm_model::omni
