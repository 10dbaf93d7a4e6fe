// The engine's logging macros: one line under the caller's module tag, formatted only when its
// level is enabled (common/log.h).
#pragma once

#include "common/log.h"

#define TORV_LOG_DEBUG(tag, ...) TORV_LOG(TORV_LOG_LEVEL_DEBUG, tag, __VA_ARGS__)
#define TORV_LOG_INFO(tag, ...) TORV_LOG(TORV_LOG_LEVEL_INFO, tag, __VA_ARGS__)
#define TORV_LOG_WARN(tag, ...) TORV_LOG(TORV_LOG_LEVEL_WARNING, tag, __VA_ARGS__)
#define TORV_LOG_ERROR(tag, ...) TORV_LOG(TORV_LOG_LEVEL_ERROR, tag, __VA_ARGS__)
