// libFuzzer target for the reader of the precomputed KV-cache file: every input is read as the
// file of a small pack (a chunk of 4, a window of 16 positions of 8 float16 values, 2 layers) into
// cache tensors of exactly the window's size. Whatever the bytes, the reader must refuse them or
// fill the tensors' last positions, without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lm_model/qwen_model/kv_cache_file.h"
#include "memory_file.h"

namespace {

constexpr int32_t kFloat16 = 4;
constexpr int kLayers = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  torv::lm_model::KvCacheFileLayout layout;
  layout.chunk = 4;
  layout.window = 16;
  layout.entry = 8;
  // Each tensor its own allocation of the window's size, so that a write past one is reported.
  std::vector<std::vector<uint16_t>> memory(2 * kLayers,
                                            std::vector<uint16_t>(layout.window * layout.entry));
  std::vector<torv::lm_model::KvCacheTensor> caches;
  for (std::vector<uint16_t>& tensor : memory) caches.push_back({kFloat16, tensor.data()});
  int32_t count = 0;
  torv::lm_model::LoadKvCacheFile(file.Path(), layout, caches, &count);
  return 0;
}
