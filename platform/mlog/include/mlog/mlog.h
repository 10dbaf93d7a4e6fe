// Host edition of the platform logging library.
//
// Filtering: a global level decides on its own, unless it is kLevelPerModule, in which case each
// module's own level decides (modules never configured follow the level that was global before
// the first per-module setting). Messages are formatted with {fmt} only after the filter passed,
// and the engine's macro layer checks the filter before it evaluates any argument.
//
// Threads: every member may be called from any thread. Levels are atomics; the sink is swapped
// under a lock that emission also takes, so a sink never runs after SetSink replaced it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#define MLOG_API __attribute__((visibility("default")))

namespace morak::mlog {

enum LogLevel : int32_t {
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarning = 3,
  kLevelError = 4,
  kLevelOff = 5,
  // Global level meaning "ask each module"; per-module settings switch the logger into it.
  kLevelPerModule = 6,
};

// One emitted message, as a sink sees it. Views are valid only during the sink call.
struct LogRecord {
  int32_t level;
  std::string_view module;
  std::string_view file;  // below the source root, without extension
  int32_t line;
  std::string_view message;  // the formatted message alone
  std::string_view text;     // the whole line as written to standard error, without newline
};

using LogSink = std::function<void(const LogRecord&)>;

class MLOG_API MorakLog {
 public:
  static constexpr int32_t kMaxModules = 256;

  static MorakLog& GetInstance();

  // module == nullptr sets the global level for every module and forgets per-module levels.
  // Ignored while the environment variable MLOG_LEVEL pins the levels.
  void SetLogLevel(const char* module, int32_t level);

  // Returns the id under which a module tag's level is kept; the same tag always gets the same id.
  int32_t RegisterModule(std::string_view module);

  bool LogLevelEnabled(const char* module, int32_t module_id, int32_t level) const {
    const int32_t global = global_level_.load(std::memory_order_relaxed);
    if (global != kLevelPerModule) return global <= level;
    if (level < module_min_level_.load(std::memory_order_relaxed)) return false;
    return ModuleLevel(module, module_id) <= level;
  }

  template <typename... Args>
  void LogFmtInternal(const char* module, int32_t module_id, int32_t level, const char* file,
                      int32_t line, int32_t site_id, fmt::format_string<Args...> format,
                      Args&&... args) {
    if (!LogLevelEnabled(module, module_id, level)) return;
    VLog(module, level, file, line, site_id, format, fmt::make_format_args(args...));
  }

  int32_t GlobalLevel() const { return global_level_.load(std::memory_order_relaxed); }
  int32_t ModuleMinLevel() const { return module_min_level_.load(std::memory_order_relaxed); }

  // Replaces where lines go; an empty sink restores standard error. Returns the previous sink.
  LogSink SetSink(LogSink sink);

  // Re-reads MLOG_LEVEL ("debug", "2", "QwenModel=debug,mod_mgr=1", ...). Called once at load.
  void ConfigureFromEnvironment();

 private:
  MorakLog();
  int32_t ModuleLevel(const char* module, int32_t module_id) const;
  void SetLevelsLocked(const char* module, int32_t level);
  void RecomputeModuleMinLocked();
  void VLog(const char* module, int32_t level, const char* file, int32_t line, int32_t site_id,
            fmt::string_view format, fmt::format_args args);

  std::atomic<int32_t> global_level_{kLevelInfo};
  std::atomic<int32_t> module_min_level_{kLevelDebug};
  // Level that modules without their own setting follow while the global level is per-module.
  std::atomic<int32_t> default_module_level_{kLevelInfo};
  std::atomic<int32_t> module_levels_[kMaxModules];
  bool pinned_by_environment_ = false;

  mutable std::mutex modules_mutex_;  // guards module_names_ and module_count_ writes
  std::string module_names_[kMaxModules];
  std::atomic<int32_t> module_count_{0};

  std::mutex sink_mutex_;  // orders sink replacement against emission
  LogSink sink_;
};

// One per translation unit that logs: makes sure the logger (and its environment settings) exist
// before any static initialiser of that unit logs.
class MLOG_API MorakLogInit {
 public:
  MorakLogInit();
};

}  // namespace morak::mlog
