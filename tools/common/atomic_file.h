// A file that replaces its path whole or not at all: it is written to PATH.tmp beside the path,
// synced, and renamed onto the path only when every write succeeded. Until then the path keeps
// naming the old file; a failed or abandoned write removes the temporary file.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace torv_tools {

class AtomicFile {
 public:
  // Creates PATH.tmp. One left behind by a killed run is removed first, never written through
  // (it may be a link to a file that is not ours). Null with *error naming the file and the
  // reason when it cannot be made. Callers check the path itself with CheckOutputPath.
  static std::unique_ptr<AtomicFile> Create(const std::string& path, std::string* error);
  // The temporary file of a path: PATH.tmp.
  static std::string TemporaryPathOf(const std::string& path) { return path + ".tmp"; }
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The temporary file, for writers that open it by name; Commit syncs what they wrote too.
  const std::string& TemporaryPath() const { return temporary_; }

  // Appends bytes; false with *error when a write fails (a full disk, a file-size limit).
  bool Write(const void* data, size_t size, std::string* error);

  // Syncs the data and renames the temporary file onto the path; false with *error when either
  // fails (the temporary file then goes with the object).
  bool Commit(std::string* error);

 private:
  AtomicFile(std::string path, std::string temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

  bool Fail(const std::string& what, std::string* error);

  std::string path_;
  std::string temporary_;
  int fd_;  // of the temporary file; -1 once closed
  bool committed_ = false;
};

}  // namespace torv_tools
