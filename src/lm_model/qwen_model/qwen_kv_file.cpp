// QwenModel: reset, and the precomputed KV-cache file (docs/kv-cache-file.md).
//
// The file is a signed 32-bit token count N followed by, per layer in pair order, the key then
// the value entries of N consecutive positions, oldest first, in the cache tensors' own element
// type. A reset loads it at the end of the fresh input windows, as if the model had just
// processed those N tokens.
#include <cstdint>
#include <fstream>

#include "common/regular_file.h"
#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";
constexpr int64_t kCountBytes = sizeof(int32_t);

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
  common::RegularFile file;
  std::string error;
  if (!file.Open(path, error)) {
    TORV_LOG_ERROR(kTag, "{}", error);
    TORV_LOG_ERROR(kTag, "open pre cache file {} failed!", path);
    return -1;
  }
  int32_t n = 0;
  if (!file.ReadAt(0, &n, kCountBytes, error)) {
    TORV_LOG_ERROR(kTag, "pre cache file {} is too short to hold its token count", path);
    return -1;
  }
  TORV_LOG_INFO(kTag, "load token count is : {}", n);
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  if (chunk < n && n % chunk != 0) {
    TORV_LOG_ERROR(kTag,
                   "load_token_count_ must be less than metadata_.chunk_size_ or multiple of "
                   "metadata_.chunk_size_");
    return -1;
  }
  if (n < 0 || n > cache_len) {
    TORV_LOG_ERROR(kTag, "pre cache file {} holds {} tokens, outside the cache window of {}", path,
                   n, cache_len);
    return -1;
  }
  const auto& prefill_in = *prefill_input_tensors_;
  const int32_t code = prefill_in[k_cache_pairs_[0].first].props.data_type;
  int element = 0;
  if (torv_components::GetTensorTypeSize(code, element) != 0) return -1;
  const auto t = static_cast<int64_t>(metadata_.head_dim_ * metadata_.head_num_);
  const int64_t block = t * n;
  const auto expected = static_cast<uintmax_t>(
      kCountBytes + 2 * static_cast<int64_t>(k_cache_pairs_.size()) * block * element);
  if (file.size() != expected) {
    TORV_LOG_ERROR(kTag, "pre cache file {} has {} bytes, {} expected for {} tokens", path,
                   file.size(), expected, n);
    return -1;
  }
  int64_t f = 0;
  for (size_t i = 0; i < k_cache_pairs_.size(); ++i) {
    for (const int32_t input : {k_cache_pairs_[i].first, v_cache_pairs_[i].first}) {
      const zrDNNTensor& tensor = prefill_in[input];
      if (torv_components::LoadBinaryFileToTensor(tensor.props.data_type, tensor.mem.virt_addr,
                                                  t * (cache_len - n), f, block, path,
                                                  kCountBytes) != 0) {
        return -1;
      }
      f += block;
    }
  }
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
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.write(reinterpret_cast<const char*>(&count), kCountBytes)) {
      TORV_LOG_ERROR(kTag, "write pre cache file {} failed", path);
      return -1;
    }
  }
  const auto t = static_cast<int64_t>(metadata_.head_dim_ * metadata_.head_num_);
  const auto& prefill_in = *prefill_input_tensors_;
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
