// Reading the precomputed KV-cache file (docs/kv-cache-file.md): its token count, the rules the
// count and the file's size must meet for the pack, and its blocks copied to the ends of the cache
// windows. The Qwen model loads its file through this at every reset; it stands apart from the
// model so that this reader of an outside file can be driven on its own.
//
// Threads: any, one call per set of tensors at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::lm_model {

// Bytes of the token count N that opens the file.
inline constexpr int64_t kKvCacheCountBytes = sizeof(int32_t);

// What a file must fit: the pack's prefill chunk and cache window, and the elements of one
// position of a cache tensor (heads × head size).
struct KvCacheFileLayout {
  int64_t chunk = 1;
  int64_t window = 1;
  int64_t entry = 1;
};

// One cache tensor: `window` × `entry` elements of its element type.
struct KvCacheTensor {
  int32_t data_type = 0;
  void* data = nullptr;
};

// Reads the file at path into the last N positions of the cache tensors, given in file order
// (layer 0 keys, layer 0 values, layer 1 keys, ...; at least one), whose first one's element type
// sizes the file. 0 with *count = N; −1 after logging what the file broke, under the Qwen model's
// tag (a block that fails to read leaves the blocks before it loaded).
int32_t LoadKvCacheFile(const std::string& path, const KvCacheFileLayout& layout,
                        const std::vector<KvCacheTensor>& caches, int32_t* count);

}  // namespace torv::lm_model
