/*
 * Loads a precomputed KV-cache file into cache tensors. It reads the leading token count, checks
 * it against the chunk and window sizes, and checks the file length. It then copies each tensor's
 * block into the end of that tensor's window, in tensor order.
 */
#include "lm_model/qwen_model/kv_cache_file.h"

#include "common/regular_file.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

}  // namespace

int32_t LoadKvCacheFile(const std::string& path, const KvCacheFileLayout& layout,
                        const std::vector<KvCacheTensor>& caches, int32_t* count) {
  common::RegularFile file;
  std::string error;
  if (!file.Open(path, error)) {
    TORV_LOG_ERROR(kTag, "{}", error);
    TORV_LOG_ERROR(kTag, "open pre cache file {} failed!", path);
    return -1;
  }
  int32_t n = 0;
  if (!file.ReadAt(0, &n, kKvCacheCountBytes, error)) {
    TORV_LOG_ERROR(kTag, "pre cache file {} is too short to hold its token count", path);
    return -1;
  }
  TORV_LOG_INFO(kTag, "load token count is : {}", n);
  // A count above one chunk must be a whole number of chunks: with chunk 128, 100 and 256 pass but
  // 300 fails.
  if (layout.chunk < n && n % layout.chunk != 0) {
    TORV_LOG_ERROR(kTag,
                   "load_token_count_ must be less than metadata_.chunk_size_ or multiple of "
                   "metadata_.chunk_size_");
    return -1;
  }
  if (n < 0 || n > layout.window) {
    TORV_LOG_ERROR(kTag, "pre cache file {} holds {} tokens, outside the cache window of {}", path,
                   n, layout.window);
    return -1;
  }
  int element = 0;
  // The first tensor's element size is applied to every tensor.
  if (torv_components::GetTensorTypeSize(caches.front().data_type, element) != 0) return -1;
  const int64_t block = layout.entry * n;
  // With 4 tensors, entry 1024, n 128 and 2-byte elements, the data must be exactly 4 × 131072 × 2
  // = 1048576 bytes after the count.
  const auto expected = static_cast<uintmax_t>(
      kKvCacheCountBytes + static_cast<int64_t>(caches.size()) * block * element);
  if (file.size() != expected) {
    TORV_LOG_ERROR(kTag, "pre cache file {} has {} bytes, {} expected for {} tokens", path,
                   file.size(), expected, n);
    return -1;
  }
  int64_t f = 0;
  for (const KvCacheTensor& cache : caches) {
    // Each block lands at entry × (window − n), filling the last n positions of the window. The
    // file offset f advances one block per tensor past the count header, and *count is set only
    // after every tensor has loaded.
    if (torv_components::LoadBinaryFileToTensor(cache.data_type, cache.data,
                                                layout.entry * (layout.window - n), f, block, path,
                                                kKvCacheCountBytes) != 0) {
      return -1;
    }
    f += block;
  }
  *count = n;
  return 0;
}

}  // namespace torv::lm_model
