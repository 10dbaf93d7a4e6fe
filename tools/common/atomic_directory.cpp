#include "atomic_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace torv_tools {
namespace {

bool SyncDirectory(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (!synced) *error = "cannot sync '" + path + "': " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return synced;
}

// The directory and every directory below it, so that every entry's name is on disk.
bool SyncTree(const std::string& root, std::string* error) {
  std::vector<std::string> directories = {root};
  std::error_code failure;
  for (std::filesystem::recursive_directory_iterator entry(root, failure), end;
       !failure && entry != end; entry.increment(failure)) {
    if (entry->is_directory(failure) && !entry->is_symlink(failure)) {
      directories.push_back(entry->path().string());
    }
  }
  if (failure) {
    *error = "cannot list '" + root + "': " + failure.message();
    return false;
  }
  for (const std::string& directory : directories) {
    if (!SyncDirectory(directory, error)) return false;
  }
  return true;
}

bool IsDirectoryWithEntries(const std::string& path) {
  std::error_code failure;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, failure)) &&
         !std::filesystem::is_empty(path, failure) && !failure;
}

}  // namespace

std::unique_ptr<AtomicDirectory> AtomicDirectory::Create(const std::string& path,
                                                         bool replace_contents,
                                                         std::string* error) {
  std::string pattern = path + ".tmp-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create a temporary directory beside '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  // mkdtemp keeps the directory to its owner; the output gets the mode a mkdir would give it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(pattern.c_str(), 0777 & ~mask) != 0) {
    *error = "cannot set the mode of '" + pattern + "': " + std::strerror(errno);
    ::rmdir(pattern.c_str());
    return nullptr;
  }
  return std::unique_ptr<AtomicDirectory>(
      new AtomicDirectory(path, std::move(pattern), replace_contents));
}

AtomicDirectory::~AtomicDirectory() {
  // Only our own files are in it; remove_all removes links without following them.
  std::error_code ignored;
  std::filesystem::remove_all(temporary_, ignored);
}

bool AtomicDirectory::Commit(std::string* error) {
  if (!SyncTree(temporary_, error)) return false;
  if (replace_contents_ && IsDirectoryWithEntries(path_)) {
    // Swapped in one step, so that the path never names a half-replaced directory; the old
    // contents end at the temporary name, which the destructor removes.
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
      *error = "cannot replace '" + path_ + "' with '" + temporary_ + "': " + std::strerror(errno);
      return false;
    }
  } else if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = "cannot rename '" + temporary_ + "' to '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace torv_tools
