// Log lines of the host runtime, through the platform logging library under the module tags
// "zrdtx" (memory and tasks) and "dnn" (packs and models). A disabled level formats nothing.
#pragma once

#include <mlog/mlog.h>

#define ZR_LOG(level, tag, ...)                                                              \
  do {                                                                                       \
    static const int32_t zr_log_module_id_ =                                                 \
        ::morak::mlog::MorakLog::GetInstance().RegisterModule(tag);                          \
    ::morak::mlog::MorakLog& zr_log_ = ::morak::mlog::MorakLog::GetInstance();               \
    if (zr_log_.LogLevelEnabled(tag, zr_log_module_id_, level)) {                            \
      zr_log_.LogFmtInternal(tag, zr_log_module_id_, level, __FILE__, __LINE__, __COUNTER__, \
                             __VA_ARGS__);                                                   \
    }                                                                                        \
  } while (0)

#define ZR_LOG_ERROR(tag, ...) ZR_LOG(::morak::mlog::kLevelError, tag, __VA_ARGS__)
#define ZR_LOG_WARN(tag, ...) ZR_LOG(::morak::mlog::kLevelWarning, tag, __VA_ARGS__)

namespace zr::host {
inline constexpr const char* kDtxTag = "zrdtx";
inline constexpr const char* kDnnTag = "dnn";
}  // namespace zr::host
