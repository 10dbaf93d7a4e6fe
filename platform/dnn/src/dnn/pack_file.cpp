#include "dnn/pack_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "common/regular_file.h"
#include "dnn/zr_runtime.h"

namespace zr::host {
namespace {

// A file is the same file while its identity and contents' stamp are unchanged.
using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

struct MappingCache {
  std::mutex mutex;  // guards files
  std::map<FileKey, std::weak_ptr<const MappedFile>> files;
};

MappingCache& Cache() {
  static MappingCache* cache = new MappingCache();  // never destroyed: packs may outlive exit
  return *cache;
}

std::atomic<uint64_t> live_count{0};
std::atomic<uint64_t> total_count{0};

std::shared_ptr<const MappedFile> Fail(int32_t* code, std::string* error, int32_t value,
                                       std::string text) {
  *code = value;
  *error = std::move(text);
  return nullptr;
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::Open(const std::string& path, int32_t* code,
                                                   std::string* error) {
  torv::common::RegularFile file;
  std::string why;
  if (!file.Open(path, why)) return Fail(code, error, ZR_ERR_IO, std::move(why));
  const struct stat& info = file.status();
  if (info.st_size == 0) return Fail(code, error, ZR_ERR_BAD_PACK, "truncated: the file is empty");

  const FileKey key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                    info.st_mtim.tv_nsec};
  MappingCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto found = cache.files.find(key);
  if (found != cache.files.end()) {
    if (auto shared = found->second.lock()) return shared;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) {
    return Fail(code, error, ZR_ERR_IO, std::string("cannot map: ") + std::strerror(errno));
  }
  // Pages read in from here on come as 2 MB pages where the kernel can: the executors stream
  // the weights, and 4 KB pages stop the prefetchers at every page. A hint: failing it changes
  // nothing.
  ::madvise(data, size, MADV_HUGEPAGE);
  std::shared_ptr<const MappedFile> mapping(
      new MappedFile(static_cast<const uint8_t*>(data), size));
  cache.files[key] = mapping;
  live_count.fetch_add(1, std::memory_order_relaxed);
  total_count.fetch_add(1, std::memory_order_relaxed);
  // Drop entries whose mapping is gone, so the cache does not grow with every file ever loaded.
  for (auto it = cache.files.begin(); it != cache.files.end();) {
    it = it->second.expired() ? cache.files.erase(it) : std::next(it);
  }
  return mapping;
}

MappedFile::~MappedFile() {
  // The warming thread reads the mapping: it ends before the pages go.
  warmer_.reset();
  ::munmap(const_cast<uint8_t*>(data_), size_);
  live_count.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t MappedFile::LiveCount() { return live_count.load(std::memory_order_relaxed); }
uint64_t MappedFile::TotalCount() { return total_count.load(std::memory_order_relaxed); }

}  // namespace zr::host
