/*
 * Opens an outside file read-only and without blocking, checks with fstat that it is a regular
 * file, then switches the descriptor back to blocking mode. RegularFile owns that descriptor, and
 * ReadAt and ReadAll read through it, retrying reads that a signal interrupts. Moves hand the
 * descriptor over and leave -1 behind, so only one object ever closes it. ReadRegularFile chains
 * Open and ReadAll.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace torv::common {
namespace {

// What a path that is no regular file names, for the error line.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string ErrnoText(const char* doing, const std::string& path) {
  // Called straight after the failing call, so errno still holds that call's error.
  return std::string("cannot ") + doing + " " + Quoted(path) + ": " + std::strerror(errno);
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), status_(other.status_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this check, a self-move would close the descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    status_ = other.status_;
  }
  return *this;
}

// Resets first, so reopening closes the old descriptor. Every failure path resets again, leaving
// fd -1 and an empty path.
bool RegularFile::Open(const std::string& path, std::string& error) {
  *this = RegularFile();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = ErrnoText("open", path);
    return false;
  }
  fd_ = fd;
  path_ = path;
  if (::fstat(fd_, &status_) != 0) {
    error = ErrnoText("stat", path);
    *this = RegularFile();
    return false;
  }
  if (!S_ISREG(status_.st_mode)) {
    error = Quoted(path) + " is " + KindOf(status_.st_mode) + ", not a regular file";
    *this = RegularFile();
    return false;
  }
  // Reads of a regular file never wait anyway; blocking mode is what every reader expects.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = ErrnoText("set up", path);
    *this = RegularFile();
    return false;
  }
  return true;
}

bool RegularFile::ReadAt(uint64_t offset, void* data, uint64_t size, std::string& error) const {
  auto* bytes = static_cast<char*>(data);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    // A signal interrupted the read before any byte came, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoText("read", path_);
      return false;
    }
    // End of file before size bytes. For example, offset 100 and size 50 on a 120-byte file gives
    // "ends after 120 bytes, 150 needed".
    if (n == 0) {
      error = Quoted(path_) + " ends after " + std::to_string(offset + done) + " bytes, " +
              std::to_string(offset + size) + " needed";
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool RegularFile::ReadAll(std::string& out, std::string& error, uint64_t max_bytes) const {
  out.clear();
  if (size() > max_bytes) {
    error = Quoted(path_) + " holds " + std::to_string(size()) + " bytes, more than the " +
            std::to_string(max_bytes) + " allowed";
    return false;
  }
  // Read to the end rather than to the size seen at open: the file may have changed since. One
  // byte past the limit shows a file that grew beyond it.
  const uint64_t cap = max_bytes == kNoSizeLimit ? max_bytes : max_bytes + 1;
  // One byte beyond the size seen at open lets an unchanged file finish in one pass. For example,
  // a 10-byte file with max 100 gets an 11-byte buffer: one read fills 10, and the next returns 0.
  // With max 10 the cap is 11, so a file that grew to 11 bytes fills the buffer and is refused.
  out.resize(static_cast<size_t>(std::min(size() + 1, cap)));
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled > max_bytes) {
        error =
            Quoted(path_) + " holds more than the " + std::to_string(max_bytes) + " bytes allowed";
        out.clear();
        return false;
      }
      out.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{filled} * 2, cap)));
    }
    const ssize_t n = ::read(fd_, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoText("read", path_);
      out.clear();
      return false;
    }
    // End of file: the buffer is trimmed to the bytes actually read.
    if (n == 0) {
      out.resize(filled);
      return true;
    }
    filled += static_cast<size_t>(n);
  }
}

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error,
                     uint64_t max_bytes) {
  out.clear();
  RegularFile file;
  // ReadAll runs only if Open succeeded, and the descriptor closes when file goes out of scope.
  return file.Open(path, error) && file.ReadAll(out, error, max_bytes);
}

}  // namespace torv::common
