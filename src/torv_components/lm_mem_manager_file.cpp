// Tensor slices to and from files: raw element arrays (the KV-cache file) and text dumps.
#include <fstream>
#include <ostream>

#include "common/regular_file.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "lm_mem_manager";

template <typename T>
char* BytesAt(void* base, int64_t index) {
  return reinterpret_cast<char*>(static_cast<T*>(base) + index);
}

template <typename T>
const char* BytesAt(const void* base, int64_t index) {
  return reinterpret_cast<const char*>(static_cast<const T*>(base) + index);
}

struct LoadBinaryFileToTensorInner {
  template <typename T>
  static int Run(void* dst, int64_t dst_index, int64_t file_index, int64_t count,
                 const std::string& path, int64_t byte_offset) {
    common::RegularFile file;
    std::string error;
    if (!file.Open(path, error)) {
      TORV_LOG_ERROR(kTag, "{}", error);
      TORV_LOG_ERROR(kTag, "open file {} failed!", path);
      return -1;
    }
    if (count < 1) return 0;
    const int64_t start = file_index * static_cast<int64_t>(sizeof(T)) + byte_offset;
    const int64_t wanted = count * static_cast<int64_t>(sizeof(T));
    // A truncated file would otherwise leave stale tensor contents behind a success.
    if (start < 0 || !file.ReadAt(static_cast<uint64_t>(start), BytesAt<T>(dst, dst_index),
                                  static_cast<uint64_t>(wanted), error)) {
      TORV_LOG_ERROR(kTag, "read file {} failed: {} bytes from byte {}: {}", path, wanted, start,
                     error);
      return -1;
    }
    return 0;
  }
};

// Both writers append, so a dump can be built from several slices.
std::ofstream OpenForAppend(const std::string& path, std::ios::openmode mode) {
  std::ofstream file(path, std::ios::app | mode);
  if (!file) TORV_LOG_ERROR(kTag, "open file {} failed!", path);
  return file;
}

// Closes the file first: bytes still in the stream's buffer reach the file only then, and a
// full disk would otherwise fail them unseen.
int CheckWritten(std::ofstream& file, const std::string& path) {
  file.close();
  if (file.good()) return 0;
  TORV_LOG_ERROR(kTag, "write file {} failed!", path);
  return -1;
}

struct SaveTensorToFileInner {
  template <typename T>
  static int Run(const void* data, int64_t index, int64_t count, const std::string& path) {
    std::ofstream file = OpenForAppend(path, std::ios::out);
    if (!file) return -1;
    const T* elements = static_cast<const T*>(data) + index;
    for (int64_t i = 0; i < count; ++i) {
      // Flushed line by line: a dump taken while hunting a crash keeps what was written.
      file << static_cast<double>(elements[i]) << std::endl;
    }
    return CheckWritten(file, path);
  }
};

struct SaveTensorToBinaryFileInner {
  template <typename T>
  static int Run(const void* data, int64_t index, int64_t count, const std::string& path) {
    std::ofstream file = OpenForAppend(path, std::ios::binary);
    if (!file) return -1;
    if (count > 0) file.write(BytesAt<T>(data, index), count * static_cast<int64_t>(sizeof(T)));
    return CheckWritten(file, path);
  }
};

}  // namespace

int LoadBinaryFileToTensor(int32_t code, void* dst, int64_t dst_index, int64_t file_index,
                           int64_t count, const std::string& path, int64_t byte_offset) {
  return DispatchByDataType<LoadBinaryFileToTensorInner>(code, dst, dst_index, file_index, count,
                                                         path, byte_offset);
}

int SaveTensorToFile(int32_t code, const void* data, int64_t index, int64_t count,
                     const std::string& path) {
  return DispatchByDataType<SaveTensorToFileInner>(code, data, index, count, path);
}

int SaveTensorToBinaryFile(int32_t code, const void* data, int64_t index, int64_t count,
                           const std::string& path) {
  return DispatchByDataType<SaveTensorToBinaryFileInner>(code, data, index, count, path);
}

}  // namespace torv::torv_components
