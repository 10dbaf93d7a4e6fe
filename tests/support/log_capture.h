// Captures the log lines emitted while it lives, so tests can assert on messages, tags and levels.
#pragma once

#include <mlog/mlog.h>

#include <mutex>
#include <string>
#include <vector>

namespace torv::testing {

struct CapturedLine {
  int32_t level;
  std::string module;
  std::string file;
  int32_t line;
  std::string message;
};

class LogCapture {
 public:
  // Captures every level: the previous levels and sink come back on destruction.
  LogCapture() : previous_level_(morak::mlog::MorakLog::GetInstance().GlobalLevel()) {
    auto& log = morak::mlog::MorakLog::GetInstance();
    log.SetLogLevel(nullptr, morak::mlog::kLevelDebug);
    previous_sink_ = log.SetSink([this](const morak::mlog::LogRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({record.level, std::string(record.module), std::string(record.file),
                        record.line, std::string(record.message)});
    });
  }
  ~LogCapture() {
    auto& log = morak::mlog::MorakLog::GetInstance();
    log.SetSink(std::move(previous_sink_));
    log.SetLogLevel(nullptr, previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Number of lines whose message equals text (and whose tag and level match, when given).
  size_t Count(const std::string& text, const std::string& module = "", int32_t level = 0) const {
    size_t n = 0;
    for (const auto& line : Lines()) {
      if (line.message == text && (module.empty() || line.module == module) &&
          (level == 0 || line.level == level)) {
        ++n;
      }
    }
    return n;
  }

  bool Has(const std::string& text, const std::string& module = "", int32_t level = 0) const {
    return Count(text, module, level) > 0;
  }

  // True when some line's message contains the fragment.
  bool HasFragment(const std::string& fragment) const {
    for (const auto& line : Lines()) {
      if (line.message.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  // Messages in order, for failure output.
  std::string Dump() const {
    std::string out;
    for (const auto& line : Lines()) out += "[" + line.module + "] " + line.message + "\n";
    return out;
  }

 private:
  int32_t previous_level_;
  morak::mlog::LogSink previous_sink_;
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace torv::testing
