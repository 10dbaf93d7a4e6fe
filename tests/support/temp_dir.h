// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torv::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "torv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The path of a file below the directory, as a string.
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  // Writes bytes to a file below the directory and returns its path.
  std::filesystem::path Write(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
  }

 private:
  std::filesystem::path path_;
};

// What lies below a directory, without following links: each entry's kind, and the bytes of
// files and the targets of links.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::filesystem::file_status status = entry.symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + ":";
    if (std::filesystem::is_symlink(status)) {
      what += std::filesystem::read_symlink(entry.path()).string();
    } else if (std::filesystem::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      what.append(std::istreambuf_iterator<char>(in), {});
    }
    entries[entry.path().string()] = what;
  }
  return entries;
}

}  // namespace torv::testing
