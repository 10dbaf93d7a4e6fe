// The engine's logging macros. The level check comes first, so a disabled message costs one
// atomic load: its arguments are neither evaluated nor formatted.
#pragma once

#include <mlog/mlog.h>

#define TORV_LOG_LEVEL_DEBUG 1
#define TORV_LOG_LEVEL_INFO 2
#define TORV_LOG_LEVEL_WARNING 3
#define TORV_LOG_LEVEL_ERROR 4

#define TORV_LOG(level, tag, ...)                                                                \
  do {                                                                                           \
    static const int32_t torv_log_module_id_ =                                                   \
        ::morak::mlog::MorakLog::GetInstance().RegisterModule(tag);                              \
    ::morak::mlog::MorakLog& torv_log_ = ::morak::mlog::MorakLog::GetInstance();                 \
    if (torv_log_.LogLevelEnabled(tag, torv_log_module_id_, level)) {                            \
      torv_log_.LogFmtInternal(tag, torv_log_module_id_, level, __FILE__, __LINE__, __COUNTER__, \
                               __VA_ARGS__);                                                     \
    }                                                                                            \
  } while (0)

#define TORV_LOG_DEBUG(tag, ...) TORV_LOG(TORV_LOG_LEVEL_DEBUG, tag, __VA_ARGS__)
#define TORV_LOG_INFO(tag, ...) TORV_LOG(TORV_LOG_LEVEL_INFO, tag, __VA_ARGS__)
#define TORV_LOG_WARN(tag, ...) TORV_LOG(TORV_LOG_LEVEL_WARNING, tag, __VA_ARGS__)
#define TORV_LOG_ERROR(tag, ...) TORV_LOG(TORV_LOG_LEVEL_ERROR, tag, __VA_ARGS__)

// Placed once in every source file that logs, as the platform library expects.
#define TORV_LOG_FILE_INIT() static const ::morak::mlog::MorakLogInit torv_log_file_init_
