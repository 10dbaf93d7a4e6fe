// libFuzzer target for torv-pack's Hugging Face source: an input is a config.json text, a zero
// byte, then a safetensors file. Both go into a directory of this process, which is opened as a
// checkpoint; one that opens is converted into packs (pack_conversion.h). Whatever the bytes, the
// readers must refuse them or deliver rows from inside the file, without a crash or a sanitizer
// report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "pack_conversion.h"
#include "sources/hf_checkpoint.h"

namespace {

// The checkpoint directory of this process, in memory where the machine has a memory file system;
// made at the first input, removed with everything in it when the process ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    path_ = (base / "torv-safetensors-fuzz-XXXXXX").string();
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ScratchDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Directory() {
  static const ScratchDirectory directory;
  return directory.path();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  const size_t rest = split < size ? split + 1 : size;
  WriteFile(Directory() + "/config.json", data, split);
  WriteFile(Directory() + "/model.safetensors", data + rest, size - rest);
  std::string error;
  const std::unique_ptr<torv::pack::DecoderCheckpoint> checkpoint =
      torv::pack::OpenHfCheckpoint(Directory(), &error);
  if (checkpoint != nullptr) torv::fuzz::ConvertIntoPacks(*checkpoint);
  return 0;
}
