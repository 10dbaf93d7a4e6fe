// A pack file mapped read-only. Every loader of the same file (same device, inode, size and
// modification time) shares one mapping, so weights are in memory once however many packs and
// models use them. A new mapping is read in by a PackWarmer while the loader goes on.
//
// Threads: Open may be called from any thread; a mapping is immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/pack_warmer.h"

namespace zr::host {

class MappedFile {
 public:
  // The shared mapping of path, or null with *code (ZR_ERR_*) and *error set.
  static std::shared_ptr<const MappedFile> Open(const std::string& path, int32_t* code,
                                                std::string* error);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  static uint64_t LiveCount();
  static uint64_t TotalCount();

 private:
  MappedFile(const uint8_t* data, uint64_t size)
      : data_(data), size_(size), warmer_(PackWarmer::Start(data, size)) {}

  const uint8_t* const data_;
  const uint64_t size_;
  std::unique_ptr<PackWarmer> warmer_;  // null once the mapping is to go, or for a large pack
};

}  // namespace zr::host
