// Files from outside are opened so that a path naming a FIFO, a device, a socket or a directory is
// refused with a message instead of blocking the caller in open() (a FIFO with no writer) or
// feeding it bytes without end (a device).
//
// Threads: a RegularFile is used by one thread at a time; ReadRegularFile keeps no state.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

namespace torv::common {

inline constexpr uint64_t kNoSizeLimit = std::numeric_limits<uint64_t>::max();

// An open regular file, read-only; closed when the object goes away.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens path without ever blocking. False, with a one-line error naming the path and what it
  // is, for anything but a regular file or when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);

  int fd() const { return fd_; }
  // What fstat said when the file was opened.
  const struct stat& status() const { return status_; }
  uint64_t size() const { return static_cast<uint64_t>(status_.st_size); }

  // Reads exactly size bytes from offset. False, with a one-line error, on a read error or when
  // the file ends first.
  bool ReadAt(uint64_t offset, void* data, uint64_t size, std::string& error) const;
  // Everything from the current position to the end. False, with out empty and a one-line error,
  // on a read error or when there are more than max_bytes.
  bool ReadAll(std::string& out, std::string& error, uint64_t max_bytes = kNoSizeLimit) const;

 private:
  int fd_ = -1;
  std::string path_;
  struct stat status_ {};
};

// The whole regular file at path. False, with out empty and a one-line error, when path names
// no regular file, cannot be read, or holds more than max_bytes.
bool ReadRegularFile(const std::string& path, std::string& out, std::string& error,
                     uint64_t max_bytes = kNoSizeLimit);

}  // namespace torv::common
