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

// The paths that one snapshot has and the other lacks or holds otherwise, one per line; empty when
// the two are the same. Short where a comparison of the snapshots would print every byte.
inline std::string DifferingEntries(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after) {
  std::string differing;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) differing += "gone: " + path + "\n";
    if (it != after.end() && it->second != what) differing += "changed: " + path + "\n";
  }
  for (const auto& [path, what] : after) {
    if (before.count(path) == 0) differing += "new: " + path + "\n";
  }
  return differing;
}

}  // namespace torv::testing
