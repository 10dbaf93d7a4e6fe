/*
 * Checks that the rename installing an output cannot destroy anything but an earlier output.
 * CheckOutputPath looks at the path with lstat, so a link is judged as a link and not by its
 * target. It then compares both the path and its PATH.tmp against every input by device and inode
 * through SameInput. CheckOutputDirectory lists an existing directory's entries against the names
 * the output may own. KindOf only words the refusals.
 */
#include "output_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "atomic_file.h"

namespace torv_tools {
namespace {

// The mode comes from lstat, so a link is named as a link whatever it points to; the last return
// covers types none of the tests name.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

// The input that `candidate` (not followed if a link) is the same file as, or null.
const std::string* SameInput(const std::string& candidate, const std::vector<std::string>& inputs) {
  struct stat own {};
  // A candidate that does not exist cannot be an input, so a new output name passes at once.
  if (::lstat(candidate.c_str(), &own) != 0) return nullptr;
  for (const std::string& input : inputs) {
    struct stat st {};
    // Inputs go through stat, which follows links, while the candidate does not: an input given as
    // a link still matches the file it points to, and an input that cannot be stat'ed is skipped.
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
  // A path lstat cannot see, a new name, passes this test; only an existing entry that is not a
  // regular file is refused.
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
  // The temporary name is checked too, since AtomicFile::Create unlinks a PATH.tmp it finds, and
  // that would remove an input of that name.
  if (const std::string* input = SameInput(temporary, inputs)) {
    *error = "refusing to write '" + path + "' through '" + temporary + "': it is the input '" +
             *input + "'";
    return false;
  }
  return true;
}

bool CheckOutputDirectory(const std::string& path, const std::vector<std::string>& own_names,
                          bool replace_contents, std::string* error) {
  struct stat st {};
  // A path that cannot be lstat'ed is taken as a new name.
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    *error = "refusing to replace '" + path + "', " + KindOf(st.st_mode) +
             ": the output must be a directory or a new name";
    return false;
  }
  std::error_code failure;
  // The error_code overloads report a listing failure in failure instead of throwing; the loop
  // stops at the first one and the check after the loop refuses.
  for (std::filesystem::directory_iterator entry(path, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    // Without replace_contents the first entry refuses, so only an empty directory passes.
    if (!replace_contents) {
      *error = "refusing to replace '" + path +
               "', a directory that is not empty: give --force to replace an earlier output";
      return false;
    }
    if (std::find(own_names.begin(), own_names.end(), name) == own_names.end()) {
      *error = "refusing to replace '" + path + "': it holds '" + name +
               "', which is no file of this output";
      return false;
    }
  }
  if (failure) {
    *error =
        "refusing to replace '" + path + "': its entries cannot be listed: " + failure.message();
    return false;
  }
  return true;
}

}  // namespace torv_tools
