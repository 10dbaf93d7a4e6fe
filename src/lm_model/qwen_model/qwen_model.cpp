// QwenModel: initialisation, the layout of every tensor of the pack in one pool, metadata.
#include "lm_model/qwen_model.h"

#include <cstdlib>

#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";
const TorvLogTag kLogTag(kTag);

// Inputs 0..2 (ids or embeddings, positions, mask) and output 0 (logits) belong to one model
// each; every later input j + 2 shares a cache region with output j.
constexpr int32_t kOwnInputs = 3;
constexpr int32_t kCacheRegionMultiple = 2;

// One tensor record waiting for the pool's address.
struct Placement {
  zrDNNTensor* tensor;
  uint64_t offset;
};

}  // namespace

QwenModel::QwenModel() = default;

QwenModel::~QwenModel() {
  // A run's completion calls back into this model: none may be left when its members go.
  if (pack_.loaded()) pack_.manager().WaitForTasksInFlight();
  // Windows back at their region starts before the manager frees the pool through
  // FreeTensorMem, which runs on this thread while the pack is released.
  ResetSharedCacheIndex();
  stream_.reset();
  tokenizer_.reset();
  pack_.Release();
}

int QwenModel::Init(const LmParams& params) {
  setenv("ZR_NN_ENABLE_MEM_LRU_CACHE", "true", 1);
  model_path_ = params.zrm_path_;

  utils::ModelInfo info;
  info.name = params.zrm_path_;
  info.path = params.zrm_path_;
  info.input_mem_multiple = kCacheRegionMultiple;
  info.alloc_tensor_mem = [this](utils::ModelManager* manager) { return AllocTensorMem(manager); };
  info.free_tensor_mem = [this](utils::ModelManager* manager) { return FreeTensorMem(manager); };
  if (pack_.Load(info, kLogTag, "Qwen Model manager init failed") != 0) return -1;

  lm_flag_ = params.lm_flag_;
  multi_model_config_ = params.multi_model_config_;
  pre_cache_enable_ = multi_model_config_.pre_cache_enable;
  pre_cache_file_path_ = multi_model_config_.pre_cache_file_path;

  tokenizer_ = torv_components::Tokenizer::Create(params.tokenizer_path_);
  if (!tokenizer_) {
    TORV_LOG_ERROR(kTag, "tokenizer create failed");
    return -1;
  }
  stream_ = std::make_unique<torv_components::StreamDecoder>(*tokenizer_);

  if (ParseMetadata() != 0) {
    TORV_LOG_ERROR(kTag, "ParseMetadata failed");
    return -1;
  }
  if (Reset() != 0) {
    TORV_LOG_ERROR(kTag, "Reset env failed");
    return -1;
  }
  return 0;
}

int32_t QwenModel::AllocTensorMem(utils::ModelManager* manager) {
  const std::vector<std::string>& names = manager->ModelNames();
  if (names.empty()) {
    TORV_LOG_ERROR(kTag, "the pack holds no model");
    return -1;
  }
  auto& inputs = manager->InputTensorTable();
  auto& outputs = manager->OutputTensorTable();
  for (const std::string& name : names) {
    if (manager->InputCount(name) != manager->InputCount(names.front()) ||
        manager->InputCount(name) < kOwnInputs + 1 ||
        manager->InputCount(name) - kOwnInputs + 1 > manager->OutputCount(name)) {
      TORV_LOG_ERROR(kTag, "model {} has {} inputs and {} outputs, not a decoder's", name,
                     manager->InputCount(name), manager->OutputCount(name));
      return -1;
    }
    // Reserved up front: the placements below keep pointers into these lists.
    inputs[name].clear();
    inputs[name].reserve(static_cast<size_t>(manager->InputCount(name)));
    outputs[name].clear();
    outputs[name].reserve(static_cast<size_t>(manager->OutputCount(name)));
  }

  std::vector<Placement> placements;
  uint64_t offset = 0;
  const auto append = [&](std::vector<zrDNNTensor>& list, const zrDNNTensorProperties& props,
                          uint64_t at) {
    zrDNNTensor tensor{};
    tensor.props = props;
    tensor.mem.size = props.aligned_size;
    list.push_back(tensor);
    placements.push_back({&list.back(), at});
  };
  for (const std::string& name : names) {
    zrDNNModelHandle handle = manager->ModelHandle(name);
    for (int32_t i = 0; i < kOwnInputs; ++i) {
      zrDNNTensorProperties props{};
      if (zrDNNGetInputTensorProperties(&props, handle, i) != 0) {
        TORV_LOG_ERROR(kTag, "zrDNNGetInputTensorProperties failed");
        return -1;
      }
      append(inputs[name], props, offset);
      offset += props.aligned_size;
    }
    zrDNNTensorProperties logits{};
    if (zrDNNGetOutputTensorProperties(&logits, handle, 0) != 0) {
      TORV_LOG_ERROR(kTag, "zrDNNGetOutputTensorProperties failed");
      return -1;
    }
    append(outputs[name], logits, offset);
    offset += logits.aligned_size;
  }

  // One region per cache tensor, shared by every model: the input windows slide through the
  // first part, the output windows W elements behind them. A prefill run writes a whole chunk
  // even when its last rows are padding, so each region also keeps the largest output write as
  // slack: no output window ever leaves its own region.
  const std::string& first = names.front();
  const int32_t caches = manager->InputCount(first) - kOwnInputs;
  for (int32_t j = 1; j <= caches; ++j) {
    zrDNNTensorProperties cache{};
    if (zrDNNGetInputTensorProperties(&cache, manager->ModelHandle(first), j + 2) != 0) {
      TORV_LOG_ERROR(kTag, "zrDNNGetInputTensorProperties failed");
      return -1;
    }
    uint64_t slack = 0;
    for (const std::string& name : names) {
      zrDNNTensorProperties written{};
      if (zrDNNGetOutputTensorProperties(&written, manager->ModelHandle(name), j) != 0) {
        TORV_LOG_ERROR(kTag, "zrDNNGetOutputTensorProperties failed");
        return -1;
      }
      append(inputs[name], cache, offset);
      append(outputs[name], written, offset);
      slack = std::max<uint64_t>(slack, written.aligned_size);
    }
    offset += kCacheRegionMultiple * cache.aligned_size + slack;
  }

  if (zrDTXMallocCached(&tensor_pool_, offset, manager->Info().device_id) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXMallocCached failed!");
    return -1;
  }
  for (const Placement& placement : placements) {
    placement.tensor->mem.phy_addr = tensor_pool_.phy_addr + placement.offset;
    placement.tensor->mem.virt_addr =
        static_cast<uint8_t*>(tensor_pool_.virt_addr) + placement.offset;
  }
  return 0;
}

int32_t QwenModel::FreeTensorMem(utils::ModelManager* /*manager*/) {
  if (tensor_pool_.size != 0) {
    zrDTXFree(&tensor_pool_);
    tensor_pool_ = zrDTXSysMem{};
  }
  return 0;
}

int QwenModel::ParseMetadata() {
  const auto& prefill_inputs = *pack_.models().prefill_inputs;
  const auto& logits = (*pack_.models().prefill_outputs)[logits_index_].props;
  if (torv_components::GetLogitsOffset(logits, metadata_.logits_offset_) != 0) {
    TORV_LOG_ERROR(kTag, "GetLogitsOffset failed");
    return -1;
  }
  const zrDNNTensorProperties& mask = prefill_inputs[attention_mask_index_].props;
  const zrDNNTensorProperties& cache = prefill_inputs[kOwnInputs].props;
  if (logits.valid_shape_num < 1 || mask.valid_shape_num < 1 || cache.valid_shape_num < 3) {
    TORV_LOG_ERROR(kTag, "tensor shapes do not describe a decoder: logits {}, mask {}, cache {}",
                   logits.valid_shape_num, mask.valid_shape_num, cache.valid_shape_num);
    return -1;
  }
  int cache_element = 0;
  if (torv_components::GetTensorTypeSize(cache.data_type, cache_element) != 0) return -1;

  metadata_.vocab_size_ = logits.valid_shape[logits.valid_shape_num - 1];
  metadata_.chunk_size_ = mask.valid_shape[0];
  metadata_.cache_len_ = cache.valid_shape[0];
  metadata_.head_num_ = cache.valid_shape[1];
  metadata_.head_dim_ = cache.valid_shape[2];
  // The limit of the output windows, in elements like the offsets it bounds.
  max_shared_total_offset_ =
      kCacheRegionMultiple * static_cast<int64_t>(cache.aligned_size) / cache_element;
  output_kvcache_offet_ =
      static_cast<int64_t>(metadata_.head_num_ * metadata_.cache_len_ * metadata_.head_dim_);
  if (metadata_.chunk_size_ == 0 || metadata_.chunk_size_ > metadata_.cache_len_ ||
      metadata_.vocab_size_ == 0) {
    TORV_LOG_ERROR(kTag, "chunk {} must lie in 1..cache {}, vocabulary {} must not be empty",
                   metadata_.chunk_size_, metadata_.cache_len_, metadata_.vocab_size_);
    return -1;
  }

  const int32_t c = static_cast<int32_t>(prefill_inputs.size()) - kOwnInputs;
  const int32_t tensors_per_layer = lm_flag_ ? 3 : 2;
  CacheLayout layout;
  if (!MakeCacheLayout(c, tensors_per_layer, kOwnInputs, layout)) {
    TORV_LOG_ERROR(kTag, "{} cache inputs do not make whole layers of {} tensors", c,
                   tensors_per_layer);
    return -1;
  }
  k_cache_pairs_ = layout.keys;
  v_cache_pairs_ = layout.values;
  metadata_.num_layer_ = k_cache_pairs_.size();

  TORV_LOG_DEBUG(kTag, "metadata_.num_layer_: {}", metadata_.num_layer_);
  TORV_LOG_DEBUG(kTag, "metadata_.cache_len_: {}", metadata_.cache_len_);
  TORV_LOG_DEBUG(kTag, "metadata_.head_num_: {}", metadata_.head_num_);
  TORV_LOG_DEBUG(kTag, "metadata_.head_dim_: {}", metadata_.head_dim_);
  TORV_LOG_DEBUG(kTag, "metadata_.vocab_size_: {}", metadata_.vocab_size_);
  TORV_LOG_DEBUG(kTag, "metadata_.chunk_size_: {}", metadata_.chunk_size_);
  TORV_LOG_DEBUG(kTag, "metadata_.logits_offset_: {}", metadata_.logits_offset_);
  TORV_LOG_DEBUG(kTag, "metadata_.max_shared_total_offset_: {}", max_shared_total_offset_);
  TORV_LOG_DEBUG(kTag, "metadata_.output_kvcache_offet_: {}", output_kvcache_offet_);
  return 0;
}

void QwenModel::GetMetaData(Metadata& metadata) { metadata = metadata_; }

int QwenModel::GetPrefillInputTensorType() const {
  return (*pack_.models().prefill_inputs)[input_ids_index_].props.data_type;
}

int QwenModel::GetDecodeInputTensorType() const {
  return (*pack_.models().decode_inputs)[input_ids_index_].props.data_type;
}

namespace {

// Embeddings come as [1, Q, E]; token ids as [1, Q].
int64_t ValuesPerToken(const zrDNNTensorProperties& props) {
  return props.valid_shape_num >= 3 ? props.valid_shape[props.valid_shape_num - 1] : 1;
}

}  // namespace

int64_t QwenModel::GetPrefillInputWidth() const {
  return ValuesPerToken((*pack_.models().prefill_inputs)[input_ids_index_].props);
}

int64_t QwenModel::DecodeInputWidth() const {
  return ValuesPerToken((*pack_.models().decode_inputs)[input_ids_index_].props);
}

}  // namespace torv::lm_model
