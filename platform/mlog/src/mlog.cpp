/*
 * Implements the host logger as one process-wide instance that is never destroyed. It keeps a
 * global level, a default level and up to kMaxModules per-module levels as atomics, so the filter
 * in the header reads them without a lock. Every level change, from MLOG_LEVEL or from
 * SetLogLevel, goes through SetLevelsLocked under modules_mutex_. That function also keeps
 * module_min_level_, the lowest level any module passes. Once the filter passes, VLog formats the
 * message, builds the line from timestamp, level letter, module and shortened source path, and
 * hands it under sink_mutex_ to the sink or to standard error.
 */
#include "mlog/mlog.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace morak::mlog {
namespace {

// Zero lies below every level, so it never matches a real setting; ParseLevel returns the same
// zero for text that is no level.
constexpr int32_t kUnsetLevel = 0;  // a module slot that follows the default level

// Off, per-module and any other number print as a question mark.
const char* LevelLetter(int32_t level) {
  switch (level) {
    case kLevelDebug: return "D";
    case kLevelInfo: return "I";
    case kLevelWarning: return "W";
    case kLevelError: return "E";
    default: return "?";
  }
}

// "debug"/"info"/"warning"/"error"/"off" or a digit; 0 when the text is neither.
int32_t ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return kLevelDebug;
  if (lower == "info") return kLevelInfo;
  if (lower == "warning" || lower == "warn") return kLevelWarning;
  if (lower == "error") return kLevelError;
  if (lower == "off") return kLevelOff;
  // A single digit from 1 to 6 is the level number itself: "3" gives kLevelWarning, while "0", "7"
  // or "12" give 0.
  if (lower.size() == 1 && lower[0] >= '1' && lower[0] <= '6') return lower[0] - '0';
  return 0;
}

// __FILE__ arrives relative to the source root when the build maps the prefix away; otherwise we
// still cut everything up to the last project directory we know, and always the extension.
std::string_view SourcePath(const char* file) {
  std::string_view path(file ? file : "");
  // Roots are tried in this list order, not by position in the path. For
  // "/w/platform/dnn/src/zrdtx/memory.cpp", "/src/" matches first, leaving "src/zrdtx/memory".
  for (std::string_view root :
       {"/src/", "/platform/", "/tools/", "/tests/", "/bench/", "/tokenizer/", "/include/"}) {
    const size_t at = path.rfind(root);
    if (at != std::string_view::npos) {
      path.remove_prefix(at + 1);
      break;
    }
  }
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // The dot must follow the last slash, so "a.b/file" keeps its name whole while "a/file.cpp"
  // becomes "a/file".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  return path;
}

void AppendTimestamp(fmt::memory_buffer& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // to_time_t keeps whole seconds, so the milliseconds come apart from them; {:03d} pads them,
  // e.g. 7 prints as 007.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The reentrant form, as several threads may stamp lines at once.
  localtime_r(&seconds, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  fmt::format_to(std::back_inserter(out), "{}.{:03d}", std::string_view(stamp, n), millis);
}

void WriteToStderr(const LogRecord& record) {
  std::string line(record.text);
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  // Partial writes continue from where they stopped; an error or a zero-byte write drops the rest
  // of the line.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

MorakLog& MorakLog::GetInstance() {
  static MorakLog* instance = new MorakLog();  // never destroyed: threads may log during exit
  return *instance;
}

MorakLog::MorakLog() {
  // Every slot starts unset, before the environment may set some.
  for (auto& level : module_levels_) level.store(kUnsetLevel, std::memory_order_relaxed);
  ConfigureFromEnvironment();
}

// Items apply left to right, and a bare level clears all module settings. So
// "QwenModel=error,debug" leaves every module at debug, while "debug,QwenModel=error" keeps the
// module at error. Items that do not parse are skipped. Any non-empty value pins the levels, even
// when no item parsed.
void MorakLog::ConfigureFromEnvironment() {
  const char* value = std::getenv("MLOG_LEVEL");
  std::lock_guard<std::mutex> lock(modules_mutex_);
  // Cleared first, so a re-read with the variable unset or empty unpins SetLogLevel.
  pinned_by_environment_ = false;
  if (value == nullptr || *value == '\0') return;
  std::string_view settings(value);
  while (!settings.empty()) {
    const size_t comma = settings.find(',');
    const std::string_view item = settings.substr(0, comma);
    settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (const int32_t level = ParseLevel(item)) SetLevelsLocked(nullptr, level);
    } else if (const int32_t level = ParseLevel(item.substr(eq + 1))) {
      SetLevelsLocked(std::string(item.substr(0, eq)).c_str(), level);
    }
  }
  pinned_by_environment_ = true;
}

void MorakLog::SetLogLevel(const char* module, int32_t level) {
  std::lock_guard<std::mutex> lock(modules_mutex_);
  if (pinned_by_environment_) return;
  SetLevelsLocked(module, level);
}

void MorakLog::SetLevelsLocked(const char* module, int32_t level) {
  // A global setting leaves per-module mode: every slot goes back to unset, and the global and
  // default levels both take the new level.
  if (module == nullptr) {
    for (auto& slot : module_levels_) slot.store(kUnsetLevel, std::memory_order_relaxed);
    default_module_level_.store(level, std::memory_order_relaxed);
    global_level_.store(level, std::memory_order_relaxed);
    RecomputeModuleMinLocked();
    return;
  }
  const std::string_view name(module);
  int32_t id = -1;
  const int32_t count = module_count_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    if (module_names_[i] == name) id = i;
  }
  if (id < 0) {
    // A full table drops the setting silently.
    if (count >= kMaxModules) return;
    module_names_[count] = std::string(name);
    id = count;
    module_count_.store(count + 1, std::memory_order_release);
  }
  // At the first per-module setting, the current global level becomes the default that
  // unconfigured modules follow. Example: with the global level at warning, setting A to debug
  // leaves the default at warning and B still at warning. Later settings keep that default.
  if (global_level_.load(std::memory_order_relaxed) != kLevelPerModule) {
    default_module_level_.store(global_level_.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
  }
  module_levels_[id].store(level, std::memory_order_relaxed);
  RecomputeModuleMinLocked();
  global_level_.store(kLevelPerModule, std::memory_order_release);
}

// The minimum covers the default and every set slot. With default info and A at debug it is debug,
// so the filter rejects nothing below debug without a name lookup.
void MorakLog::RecomputeModuleMinLocked() {
  int32_t minimum = default_module_level_.load(std::memory_order_relaxed);
  const int32_t count = module_count_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t level = module_levels_[i].load(std::memory_order_relaxed);
    if (level != kUnsetLevel) minimum = std::min(minimum, level);
  }
  module_min_level_.store(minimum, std::memory_order_relaxed);
}

int32_t MorakLog::RegisterModule(std::string_view module) {
  std::lock_guard<std::mutex> lock(modules_mutex_);
  const int32_t count = module_count_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    if (module_names_[i] == module) return i;
  }
  // Full table: -1, which makes ModuleLevel fall back to a lookup by name.
  if (count >= kMaxModules) return -1;
  module_names_[count] = std::string(module);
  module_count_.store(count + 1, std::memory_order_release);
  return count;
}

int32_t MorakLog::ModuleLevel(const char* module, int32_t module_id) const {
  int32_t id = module_id;
  const int32_t count = module_count_.load(std::memory_order_acquire);
  // An id outside the registered range is replaced by a lookup of the name under the lock. A name
  // not found follows the default level.
  if (id < 0 || id >= count) {
    id = -1;
    if (module != nullptr) {
      std::lock_guard<std::mutex> lock(modules_mutex_);
      for (int32_t i = 0; i < count; ++i) {
        if (module_names_[i] == module) id = i;
      }
    }
  }
  const int32_t level = id < 0 ? kUnsetLevel : module_levels_[id].load(std::memory_order_relaxed);
  return level == kUnsetLevel ? default_module_level_.load(std::memory_order_relaxed) : level;
}

LogSink MorakLog::SetSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  // The swap returns the old sink; an empty sink makes VLog write to standard error.
  std::swap(sink, sink_);
  return sink;
}

void MorakLog::VLog(const char* module, int32_t level, const char* file, int32_t line,
                    int32_t /*site_id*/, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer message;
  try {
    fmt::vformat_to(std::back_inserter(message), format, args);
  } catch (const fmt::format_error& e) {
    message.clear();
    fmt::format_to(std::back_inserter(message), "<bad log format: {}>", e.what());
  }
  const std::string_view module_name(module ? module : "");
  const std::string_view path = SourcePath(file);
  fmt::memory_buffer text;
  AppendTimestamp(text);
  fmt::format_to(std::back_inserter(text), " [{}] [{}] {}:{} ", LevelLetter(level), module_name,
                 path, line);
  text.append(message.data(), message.data() + message.size());

  const LogRecord record{level,
                         module_name,
                         path,
                         line,
                         std::string_view(message.data(), message.size()),
                         std::string_view(text.data(), text.size())};
  // The lock stays held while the sink runs. SetSink therefore waits for a line in flight, and
  // lines are emitted one at a time.
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (sink_) {
    try {
      sink_(record);
    } catch (...) {
      WriteToStderr(record);  // a failing sink must not take the caller down with it
    }
  } else {
    WriteToStderr(record);
  }
}

// Constructing the instance here reads MLOG_LEVEL before any later static initialiser of the unit
// logs.
MorakLogInit::MorakLogInit() { MorakLog::GetInstance(); }

}  // namespace morak::mlog
