// Log lines of the host runtime, under the module tags "zrdtx" (memory and tasks) and "dnn"
// (packs and models); a disabled level formats nothing (common/log.h).
#pragma once

#include "common/log.h"

#define ZR_LOG_ERROR(tag, ...) TORV_LOG(TORV_LOG_LEVEL_ERROR, tag, __VA_ARGS__)
#define ZR_LOG_WARN(tag, ...) TORV_LOG(TORV_LOG_LEVEL_WARNING, tag, __VA_ARGS__)

namespace zr::host {
inline constexpr const char* kDtxTag = "zrdtx";
inline constexpr const char* kDnnTag = "dnn";
}  // namespace zr::host
