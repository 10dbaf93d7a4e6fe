// QwenModel: reset, and the precomputed KV-cache file (docs/kv-cache-file.md).
//
// The file is a signed 32-bit token count N followed by, per layer in pair order, the key then
// the value entries of N consecutive positions, oldest first, in the cache tensors' own element
// type. A reset loads it at the end of the fresh input windows, as if the model had just
// processed those N tokens.
#include <cstdint>
#include <fstream>
#include <vector>

#include "lm_model/qwen_model.h"
#include "lm_model/qwen_model/kv_cache_file.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

}  // namespace

int QwenModel::Reset() {
  ResetSharedCacheIndex();
  if (stream_) stream_->Reset();
  if (pre_cache_enable_ && LoadPreKvCache(pre_cache_file_path_) != 0) {
    TORV_LOG_ERROR(kTag, "LoadPreKvCache failed");
    return -1;
  }
  input_kvcache_total_offset_ = 0;
  last_token_ = -1;
  token_processed_this_session_ = load_token_count_;
  return 0;
}

int32_t QwenModel::LoadPreKvCache(const std::string& path) {
  // A file that does not load leaves no tokens to skip.
  load_token_count_ = 0;
  const auto& prefill_in = *pack_.models().prefill_inputs;
  std::vector<KvCacheTensor> caches;
  for (size_t i = 0; i < k_cache_pairs_.size(); ++i) {
    for (const int32_t input : {k_cache_pairs_[i].first, v_cache_pairs_[i].first}) {
      caches.push_back({prefill_in[input].props.data_type, prefill_in[input].mem.virt_addr});
    }
  }
  KvCacheFileLayout layout;
  layout.chunk = static_cast<int64_t>(metadata_.chunk_size_);
  layout.window = static_cast<int64_t>(metadata_.cache_len_);
  layout.entry = static_cast<int64_t>(metadata_.head_dim_ * metadata_.head_num_);
  int32_t n = 0;
  if (LoadKvCacheFile(path, layout, caches, &n) != 0) return -1;
  load_token_count_ = n;
  return 0;
}

int32_t QwenModel::SaveKvCache(const std::string& path, int32_t n) {
  const auto chunk = static_cast<int32_t>(metadata_.chunk_size_);
  if (n < 1 || n > token_processed_this_session_ ||
      static_cast<uint64_t>(n) > metadata_.cache_len_) {
    TORV_LOG_ERROR(kTag, "cannot save {} tokens: the conversation holds {}", n,
                   token_processed_this_session_);
    return -1;
  }
  const int32_t count = n < chunk ? n : n / chunk * chunk;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(&count), kKvCacheCountBytes);
  // Closed before the check: the count leaves the stream's buffer only then.
  file.close();
  if (!file) {
    TORV_LOG_ERROR(kTag, "write pre cache file {} failed", path);
    return -1;
  }
  const auto t = static_cast<int64_t>(metadata_.head_dim_ * metadata_.head_num_);
  const auto& prefill_in = *pack_.models().prefill_inputs;
  for (size_t i = 0; i < k_cache_pairs_.size(); ++i) {
    for (const int32_t input : {k_cache_pairs_[i].first, v_cache_pairs_[i].first}) {
      const zrDNNTensor& tensor = prefill_in[input];
      const int64_t first = t * (static_cast<int64_t>(metadata_.cache_len_) - n);
      if (torv_components::SaveTensorToBinaryFile(tensor.props.data_type, tensor.mem.virt_addr,
                                                  first, t * count, path) != 0) {
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace torv::lm_model
