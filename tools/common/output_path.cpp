#include "output_path.h"

#include <sys/stat.h>

#include "atomic_file.h"

namespace torv_tools {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The input that `candidate` (not followed if a link) is the same file as, or null.
const std::string* SameInput(const std::string& candidate, const std::vector<std::string>& inputs) {
  struct stat own {};
  if (::lstat(candidate.c_str(), &own) != 0) return nullptr;
  for (const std::string& input : inputs) {
    struct stat st {};
    if (::stat(input.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) {
      return &input;
    }
  }
  return nullptr;
}

}  // namespace

bool CheckOutputPath(const std::string& path, const std::vector<std::string>& inputs,
                     std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = "refusing to replace '" + path + "', " + KindOf(st.st_mode) +
             ": the output must be a regular file or a new name";
    return false;
  }
  if (const std::string* input = SameInput(path, inputs)) {
    *error = "refusing to write over '" + path + "': it is the input '" + *input + "'";
    return false;
  }
  const std::string temporary = AtomicFile::TemporaryPathOf(path);
  if (const std::string* input = SameInput(temporary, inputs)) {
    *error = "refusing to write '" + path + "' through '" + temporary + "': it is the input '" +
             *input + "'";
    return false;
  }
  return true;
}

}  // namespace torv_tools
