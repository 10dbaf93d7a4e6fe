// While it lives, the engine's log lines (torv-pack runs the engine's tokenizer and readers to
// check what it writes) are kept instead of printed, so that a refusal is one line of torv-pack's
// that quotes the engine's reason.
//
// Threads: the engine parts torv-pack runs log from the calling thread; the sink is locked by
// the logging library.
#pragma once

#include <mlog/mlog.h>

#include <string>

namespace torv::pack {

class EngineMessages {
 public:
  EngineMessages() {
    previous_ =
        morak::mlog::MorakLog::GetInstance().SetSink([this](const morak::mlog::LogRecord& record) {
          if (record.level >= morak::mlog::kLevelError && first_error_.empty()) {
            first_error_ = std::string(record.message);
          }
        });
  }
  ~EngineMessages() { morak::mlog::MorakLog::GetInstance().SetSink(std::move(previous_)); }
  EngineMessages(const EngineMessages&) = delete;
  EngineMessages& operator=(const EngineMessages&) = delete;

  // The first error line since construction (where the engine detected the failure), or
  // `otherwise` when it logged none.
  std::string FirstError(const std::string& otherwise) const {
    return first_error_.empty() ? otherwise : first_error_;
  }

 private:
  morak::mlog::LogSink previous_;
  std::string first_error_;
};

}  // namespace torv::pack
