/*
 * Replaces each embedding row whose prompt id equals the placeholder with the next feature row, in
 * order. Counts and widths are all checked before anything is written, so on -1 embeds is
 * unchanged.
 */
#include "lm_model/omni_model/scatter.h"

#include <algorithm>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

}  // namespace

int32_t ScatterFeatures(const std::vector<int32_t>& ids, int32_t placeholder,
                        const std::vector<std::vector<float>>& features,
                        std::vector<std::vector<float>>& embeds) {
  if (ids.size() != embeds.size()) {
    TORV_LOG_ERROR(kTag, "{} prompt ids but {} embedding rows", ids.size(), embeds.size());
    return -1;
  }
  const size_t rows = static_cast<size_t>(std::count(ids.begin(), ids.end(), placeholder));
  if (rows != features.size()) {
    TORV_LOG_ERROR(kTag, "{} rows of the placeholder {} for {} feature rows", rows, placeholder,
                   features.size());
    return -1;
  }
  // The first pass only checks widths. With ids {5, P, 7, P}, feature row 0 pairs with embedding
  // row 1 and feature row 1 with embedding row 3.
  size_t next = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] != placeholder) continue;
    if (features[next].size() != embeds[k].size()) {
      TORV_LOG_ERROR(kTag, "feature row {} has {} values for an embedding row of {}", next,
                     features[next].size(), embeds[k].size());
      return -1;
    }
    ++next;
  }
  // The second pass repeats the same pairing from next = 0 and copies the rows.
  next = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] == placeholder) embeds[k] = features[next++];
  }
  return 0;
}

}  // namespace torv::lm_model::omni
