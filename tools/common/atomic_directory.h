// A directory of several files that replaces its path whole or not at all: the files are written
// into a fresh temporary directory beside the path (PATH.tmp-XXXXXX, a name no other run takes),
// which is synced and moved onto the path only when every file is in it. Until then the path
// keeps naming what it named; a failed or abandoned write removes the temporary directory.
//
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

namespace torv_tools {

class AtomicDirectory {
 public:
  // Makes the temporary directory. Null with *error naming it and the reason when it cannot be
  // made (no parent directory, one that cannot be written). Callers check the path itself with
  // CheckOutputDirectory first; replace_contents says whether the commit may replace a directory
  // that holds files.
  static std::unique_ptr<AtomicDirectory> Create(const std::string& path, bool replace_contents,
                                                 std::string* error);
  ~AtomicDirectory();
  AtomicDirectory(const AtomicDirectory&) = delete;
  AtomicDirectory& operator=(const AtomicDirectory&) = delete;

  // Where a file (or a subdirectory) of the directory is written before the commit.
  std::string PathOf(const std::string& name) const { return temporary_ + "/" + name; }

  // Syncs the directory and moves it onto the path: by a rename when the path is new or an empty
  // directory, by exchanging the two when it is a directory with contents and the caller allowed
  // that, whose old contents are then removed. False with *error when a step fails; the path then
  // names what it named before.
  bool Commit(std::string* error);

 private:
  AtomicDirectory(std::string path, std::string temporary, bool replace_contents)
      : path_(std::move(path)),
        temporary_(std::move(temporary)),
        replace_contents_(replace_contents) {}

  std::string path_;
  // Removed with everything in it when the object goes: after a commit that is nothing, or the
  // contents the commit replaced.
  std::string temporary_;
  const bool replace_contents_;
};

}  // namespace torv_tools
