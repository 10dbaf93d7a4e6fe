// A safetensors file mapped read-only: an 8-byte little-endian header length, a JSON header that
// names each tensor with its dtype, shape and byte range, then the data. Every range is checked
// against the file when it opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace torv::pack {

struct SafeTensor {
  std::string dtype;  // "F32", "F16", "BF16", ...
  std::vector<int64_t> shape;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class SafetensorsFile {
 public:
  // The mapped file, or null with *error naming the path and the problem.
  static std::unique_ptr<SafetensorsFile> Open(const std::string& path, std::string* error);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::unordered_map<std::string, SafeTensor>& Tensors() const { return tensors_; }

 private:
  SafetensorsFile(void* map, uint64_t size) : map_(map), size_(size) {}

  void* map_;
  uint64_t size_;
  std::unordered_map<std::string, SafeTensor> tensors_;
};

// Bytes per element of a safetensors dtype this reader converts (F32, F16, BF16), 0 otherwise.
uint32_t SafeDtypeSize(const std::string& dtype);

// Values [first, first + count) of a tensor of dtype F32, F16 or BF16 as float32.
void ReadSafeFloats(const SafeTensor& tensor, int64_t first, int64_t count, float* out);

}  // namespace torv::pack
