// A directory for targets whose readers take a directory of files: made once when the fuzzer
// starts, its files rewritten for every input, removed with everything in it at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace torv::fuzz {

inline std::filesystem::path& ScratchDirectory() {
  static std::filesystem::path directory;
  return directory;
}

inline void RemoveScratchDirectory() {
  std::error_code error;
  std::filesystem::remove_all(ScratchDirectory(), error);
}

// Called from LLVMFuzzerInitialize; aborts when no directory can be made.
inline void MakeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "torv-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  ScratchDirectory() = pattern;
  atexit(RemoveScratchDirectory);
}

inline void WriteScratchFile(const char* name, std::string_view bytes) {
  std::ofstream out(ScratchDirectory() / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) abort();
}

}  // namespace torv::fuzz
