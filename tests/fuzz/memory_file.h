// A fuzz input as a file that readers open by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace torv::fuzz {

// An anonymous in-memory file holding the input, named through /proc/self/fd and closed on scope
// exit: nothing touches a disk.
struct MemoryFile {
  MemoryFile(const uint8_t* data, size_t size) : fd(::memfd_create("fuzz-input", 0)) {
    size_t written = 0;
    while (fd >= 0 && written < size) {
      const ssize_t n = ::write(fd, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd); }
  const int fd;
};

}  // namespace torv::fuzz
