// QwenModel: the sliding windows of the shared KV-cache regions.
//
// Every cache tensor owns one region of the pool. Both models read the past through input
// windows at region + I and write the new entries through output windows at region + W + I, so
// after a run of n tokens advancing every window by n entries makes those entries the newest part
// of the next input window. Only addresses move.
#include <cstring>

#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

}  // namespace

int32_t QwenModel::UpdateKvCache(int32_t n) {
  const int32_t s = static_cast<int32_t>(metadata_.head_dim_ * metadata_.head_num_) * n;
  // The whole window is used up: generation stops here and the windows stay where they are.
  // Both offsets go back, so that output windows always stay W entries behind the inputs.
  if (input_kvcache_total_offset_ + s >= output_kvcache_offet_) {
    TORV_LOG_WARN(kTag, "no enough kvcache, now stop generating");
    last_token_ = tokenizer_->eos_id();
    return 0;
  }
  input_kvcache_total_offset_ += s;
  output_kvcache_total_offset_ += s;
  auto& prefill_in = *pack_.models().prefill_inputs;
  auto& decode_in = *pack_.models().decode_inputs;
  auto& prefill_out = *pack_.models().prefill_outputs;
  auto& decode_out = *pack_.models().decode_outputs;
  for (size_t i = 0; i < k_cache_pairs_.size(); ++i) {
    const auto [ki, ko] = k_cache_pairs_[i];
    if (MoveSharedCachePtr(prefill_in[ki], decode_in[ki], prefill_out[ko], decode_out[ko], s) !=
        0) {
      TORV_LOG_ERROR(kTag, "MoveSharedCachePtr k cache failed");
      return -1;
    }
    const auto [vi, vo] = v_cache_pairs_[i];
    if (MoveSharedCachePtr(prefill_in[vi], decode_in[vi], prefill_out[vo], decode_out[vo], s) !=
        0) {
      TORV_LOG_ERROR(kTag, "MoveSharedCachePtr v cache failed");
      return -1;
    }
  }
  return 0;
}

int64_t QwenModel::PositionsLeft() const {
  const auto per_token = static_cast<int64_t>(metadata_.head_dim_ * metadata_.head_num_);
  const int64_t used = input_kvcache_total_offset_ / per_token;
  return static_cast<int64_t>(metadata_.cache_len_) - used - 1;
}

int32_t QwenModel::MoveSharedCachePtr(zrDNNTensor& prefill_input, zrDNNTensor& decode_input,
                                      zrDNNTensor& prefill_output, zrDNNTensor& decode_output,
                                      int32_t count) {
  if (MoveWindow(prefill_input, count) != 0) {
    TORV_LOG_ERROR(kTag, "MoveSharedCachePtr MovePtr prefill_input_tensor failed");
    return -1;
  }
  if (MoveWindow(decode_input, count) != 0) {
    TORV_LOG_ERROR(kTag, "MoveSharedCachePtr MovePtr decode_input_tensor failed");
    return -1;
  }
  if (MoveWindow(prefill_output, count) != 0) {
    TORV_LOG_ERROR(kTag, "MoveSharedCachePtr MovePtr prefill_output_tensor failed");
    return -1;
  }
  if (MoveWindow(decode_output, count) != 0) {
    TORV_LOG_ERROR(kTag, "MoveSharedCachePtr MovePtr decode_output_tensor failed");
    return -1;
  }
  return 0;
}

int32_t QwenModel::ResetSharedInputCachePtr(zrDNNTensor& prefill_input, zrDNNTensor& decode_input,
                                            int32_t count) {
  if (MoveWindow(prefill_input, count) != 0) {
    TORV_LOG_ERROR(kTag, "ResetSharedInputCachePtr MovePtr input tensor failed");
    return -1;
  }
  if (MoveWindow(decode_input, count) != 0) {
    TORV_LOG_ERROR(kTag, "ResetSharedInputCachePtr MovePtr another input tensor failed");
    return -1;
  }
  return 0;
}

int32_t QwenModel::ResetSharedOutputCachePtr(const zrDNNTensor& input, zrDNNTensor& prefill_output,
                                             zrDNNTensor& decode_output, int32_t count) {
  if (PlaceAfter(input, prefill_output, count) != 0 ||
      PlaceAfter(input, decode_output, count) != 0) {
    TORV_LOG_ERROR(kTag, "ResetSharedOutputCachePtr MovePtr input tensor failed");
    return -1;
  }
  return 0;
}

int32_t QwenModel::ResetSharedCacheIndex() {
  // A model whose initialisation stopped early has no windows to put back.
  if (k_cache_pairs_.empty()) return 0;
  auto& prefill_in = *pack_.models().prefill_inputs;
  auto& decode_in = *pack_.models().decode_inputs;
  auto& prefill_out = *pack_.models().prefill_outputs;
  auto& decode_out = *pack_.models().decode_outputs;
  const auto back = static_cast<int32_t>(-input_kvcache_total_offset_);
  const auto window = static_cast<int32_t>(output_kvcache_offet_);
  for (size_t i = 0; i < k_cache_pairs_.size(); ++i) {
    const auto [ki, ko] = k_cache_pairs_[i];
    const auto [vi, vo] = v_cache_pairs_[i];
    if (ResetSharedInputCachePtr(prefill_in[ki], decode_in[ki], back) != 0) {
      TORV_LOG_ERROR(kTag, "MoveSharedCacheSelfPtr k cache failed");
      return -1;
    }
    if (ResetSharedInputCachePtr(prefill_in[vi], decode_in[vi], back) != 0) {
      TORV_LOG_ERROR(kTag, "MoveSharedCacheSelfPtr v cache failed");
      return -1;
    }
    if (ResetSharedOutputCachePtr(prefill_in[ki], prefill_out[ko], decode_out[ko], window) != 0) {
      TORV_LOG_ERROR(kTag, "ResetSharedOutputCachePtr k cache failed");
      return -1;
    }
    if (ResetSharedOutputCachePtr(prefill_in[vi], prefill_out[vo], decode_out[vo], window) != 0) {
      TORV_LOG_ERROR(kTag, "ResetSharedOutputCachePtr v cache failed");
      return -1;
    }
    std::memset(prefill_in[ki].mem.virt_addr, 0, prefill_in[ki].props.aligned_size);
    std::memset(prefill_in[vi].mem.virt_addr, 0, prefill_in[vi].props.aligned_size);
  }
  input_kvcache_total_offset_ = 0;
  output_kvcache_total_offset_ = output_kvcache_offet_;
  // Either model's cache inputs cover the shared regions; the manager knows them by model name.
  if (pack_.manager().FlushInputMem(pack_.models().names.at(kPrefillModel), utils::kClean, {}) !=
      0) {
    TORV_LOG_ERROR(kTag, "FlushInputMem failed");
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model
