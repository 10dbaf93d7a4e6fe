// A test that leaves files in the working directory (a perplexity run's checkpoint and result)
// runs in a directory of its own, and the previous one is restored after it.
#pragma once

#include <filesystem>
#include <system_error>

namespace torv::testing {

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace torv::testing
