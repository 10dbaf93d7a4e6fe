// Places a medium's encoder features into the prompt's embedding rows: the r-th placeholder row
// of the medium receives the r-th feature row.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

namespace torv::lm_model::omni {

// Overwrites embeds[k] with the next row of features for every k where ids[k] is placeholder.
// Nothing to place (no placeholder and no feature) does nothing. 0, or -1 after one error line,
// with embeds untouched, when ids and embeds differ in length, the placeholder rows and feature
// rows differ in number (text holding a placeholder, or a failed encoder), or a feature row is
// not as wide as the embedding row it replaces.
int32_t ScatterFeatures(const std::vector<int32_t>& ids, int32_t placeholder,
                        const std::vector<std::vector<float>>& features,
                        std::vector<std::vector<float>>& embeds);

}  // namespace torv::lm_model::omni
