// Log lines through the platform logging library, for every part that writes them: the engine,
// its tokenizers and the host runtime each name their own macros and module tags on top of
// TORV_LOG. The level check comes first, so a disabled line costs one atomic load: its arguments
// are neither evaluated nor formatted.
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

// Placed once in every source file that logs, as the platform library expects.
#define TORV_LOG_FILE_INIT() static const ::morak::mlog::MorakLogInit torv_log_file_init_
