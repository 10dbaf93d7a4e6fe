// The engine's logging macros: one line under the caller's module tag, formatted only when its
// level is enabled (common/log.h).
#pragma once

#include "common/log.h"

#define TORV_LOG_DEBUG(tag, ...) TORV_LOG(TORV_LOG_LEVEL_DEBUG, tag, __VA_ARGS__)
#define TORV_LOG_INFO(tag, ...) TORV_LOG(TORV_LOG_LEVEL_INFO, tag, __VA_ARGS__)
#define TORV_LOG_WARN(tag, ...) TORV_LOG(TORV_LOG_LEVEL_WARNING, tag, __VA_ARGS__)
#define TORV_LOG_ERROR(tag, ...) TORV_LOG(TORV_LOG_LEVEL_ERROR, tag, __VA_ARGS__)

// A module tag registered once. Code shared by several models logs under the tag of the model it
// serves; the per-call-site registration of TORV_LOG would fix the first caller's tag for good.
struct TorvLogTag {
  const char* name;
  int32_t id;
  explicit TorvLogTag(const char* module)
      : name(module), id(::morak::mlog::MorakLog::GetInstance().RegisterModule(module)) {}
};

#define TORV_LOG_AS(level, log_tag, ...)                                                         \
  do {                                                                                           \
    const TorvLogTag& torv_log_tag_ = (log_tag);                                                 \
    ::morak::mlog::MorakLog& torv_log_ = ::morak::mlog::MorakLog::GetInstance();                 \
    if (torv_log_.LogLevelEnabled(torv_log_tag_.name, torv_log_tag_.id, level)) {                \
      torv_log_.LogFmtInternal(torv_log_tag_.name, torv_log_tag_.id, level, __FILE__, __LINE__,  \
                               __COUNTER__, __VA_ARGS__);                                        \
    }                                                                                            \
  } while (0)

#define TORV_LOG_DEBUG_AS(log_tag, ...) TORV_LOG_AS(TORV_LOG_LEVEL_DEBUG, log_tag, __VA_ARGS__)
#define TORV_LOG_INFO_AS(log_tag, ...) TORV_LOG_AS(TORV_LOG_LEVEL_INFO, log_tag, __VA_ARGS__)
#define TORV_LOG_WARN_AS(log_tag, ...) TORV_LOG_AS(TORV_LOG_LEVEL_WARNING, log_tag, __VA_ARGS__)
#define TORV_LOG_ERROR_AS(log_tag, ...) TORV_LOG_AS(TORV_LOG_LEVEL_ERROR, log_tag, __VA_ARGS__)
