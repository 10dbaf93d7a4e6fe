// SlidingModel: initialisation, metadata, the slide of the cache windows and the reset.
#include "lm_model/sliding_model/sliding_model.h"

#include <cstring>

#include "torv_components/lm_mem_manager.h"
#include "torv_components/sampler.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// Inputs 0..2 (ids, positions, mask) belong to each model; the caches follow.
constexpr int32_t kOwnInputs = 3;
// A cache buffer holds the window, room to slide by a window, and room for a run's new entries.
constexpr int32_t kWindowsPerBuffer = 3;
// The auxiliary cache tensors of the three-tensor layout start out as bytes of this value.
constexpr int kAuxiliaryFill = 1;

}  // namespace

SlidingModel::SlidingModel(const SlidingFamily& family) : family_(family), tag_(family.tag) {}

SlidingModel::~SlidingModel() {
  // A run's completion calls back into this model: none may be left when its members go.
  pack_.Release();
}

int SlidingModel::Init(const LmParams& params) {
  model_path_ = params.zrm_path_;
  utils::ModelInfo info;
  info.name = model_path_;
  info.path = model_path_;
  info.pair_shared_multiple = kWindowsPerBuffer;
  info.pair_layout = true;
  if (pack_.Load(info, tag_, family_.manager_init_failed) != 0) return -1;
  lm_flag_ = params.lm_flag_;
  tokenizer_ = torv_components::Tokenizer::Create(params.tokenizer_path_);
  if (!tokenizer_) {
    TORV_LOG_ERROR_AS(tag_, "tokenizer create failed");
    return -1;
  }
  stream_ = std::make_unique<torv_components::StreamDecoder>(*tokenizer_);
  if (family_.repetition_penalties) {
    sampling_params_.penalties = std::make_shared<torv_components::llama_sampler_penalties>(
        sampling_params_.penalty_last_n, sampling_params_.repeat_penalty,
        sampling_params_.frequency_penalty, sampling_params_.presence_penalty);
  }
  if (ParseMetadata() != 0) return -1;
  output_kvcache_offet_ =
      static_cast<int64_t>(metadata_.head_num_ * metadata_.cache_len_ * metadata_.head_dim_);
  return Reset();
}

int SlidingModel::ParseMetadata() {
  const std::vector<zrDNNTensor>& inputs = *pack_.models().prefill_inputs;
  const zrDNNTensorProperties& logits = (*pack_.models().prefill_outputs)[logits_index_].props;
  if (static_cast<int32_t>(inputs.size()) <= kOwnInputs || logits.valid_shape_num < 3 ||
      inputs[0].props.valid_shape_num < 2 || inputs[2].props.valid_shape_num < 1 ||
      inputs[kOwnInputs].props.valid_shape_num < 3) {
    TORV_LOG_ERROR_AS(tag_, "the pack's tensors do not describe a sliding-cache decoder");
    return -1;
  }
  // The sampler reads the logits as int16 with their scale; anything else would be misread.
  if (logits.data_type != torv_components::kInt16) {
    TORV_LOG_ERROR_AS(tag_, "the logits are of element type {}, not int16 ({})", logits.data_type,
                      static_cast<int32_t>(torv_components::kInt16));
    return -1;
  }
  const zrDNNTensorProperties& cache = inputs[kOwnInputs].props;
  metadata_.vocab_size_ = logits.valid_shape[2];
  metadata_.chunk_size_ = inputs[2].props.valid_shape[0];
  metadata_.cache_len_ = cache.valid_shape[0];
  metadata_.head_num_ = cache.valid_shape[1];
  metadata_.head_dim_ = cache.valid_shape[2];
  logits_scale_ = logits.scales[0];
  prefill_chunk_len_ = static_cast<int32_t>(inputs[0].props.valid_shape[1]);
  if (metadata_.chunk_size_ == 0 || metadata_.chunk_size_ > metadata_.cache_len_ ||
      static_cast<uint64_t>(prefill_chunk_len_) != metadata_.chunk_size_) {
    TORV_LOG_ERROR_AS(tag_, "chunk {} (ids {}) must lie in 1..cache {}", metadata_.chunk_size_,
                      prefill_chunk_len_, metadata_.cache_len_);
    return -1;
  }
  const int32_t caches = static_cast<int32_t>(inputs.size()) - kOwnInputs;
  const int32_t per_layer = family_.three_tensor_caches && lm_flag_ ? 3 : 2;
  if (!MakeCacheLayout(caches, per_layer, kOwnInputs, layout_)) {
    TORV_LOG_ERROR_AS(tag_, "{} cache inputs do not make whole layers of {} tensors", caches,
                      per_layer);
    return -1;
  }
  metadata_.num_layer_ = layout_.keys.size();
  return 0;
}

int32_t SlidingModel::UpdateCacheSlide(int64_t positions_times_heads) {
  const int64_t count = positions_times_heads * static_cast<int64_t>(metadata_.head_dim_);
  if (SlideCacheWindows(layout_, *pack_.models().prefill_inputs, *pack_.models().decode_inputs,
                        count) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache windows cannot slide by {} elements", count);
    return -1;
  }
  return 0;
}

int32_t SlidingModel::PlaceOutputs(std::vector<zrDNNTensor>& inputs,
                                   std::vector<zrDNNTensor>& outputs) {
  if (PlaceCacheOutputs(layout_, inputs, outputs, output_kvcache_offet_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache outputs cannot be placed after their windows");
    return -1;
  }
  return 0;
}

int SlidingModel::Reset() {
  // Initialisation stopped before the layout was known: there are no windows to put back.
  if (layout_.keys.empty()) return 0;
  std::vector<zrDNNTensor>& prefill = *pack_.models().prefill_inputs;
  if (ClearCacheWindows(layout_, prefill, *pack_.models().decode_inputs,
                        slide_count_ * static_cast<int64_t>(metadata_.head_dim_)) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache windows cannot slide back");
    return -1;
  }
  for (const CachePair& pair : layout_.auxiliary) {
    std::memset(prefill[pair.first].mem.virt_addr, kAuxiliaryFill,
                prefill[pair.first].props.aligned_size);
  }
  last_token_ = -1;
  token_processed_this_session_ = 0;
  slide_count_ = 0;
  // The accelerator sees the cleared caches before the next run.
  if (pack_.manager().FlushInputMem(pack_.models().names.at(kPrefillModel), utils::kClean, {}) !=
      0) {
    TORV_LOG_ERROR_AS(tag_, "FlushInputMem failed");
    return -1;
  }
  return 0;
}

int32_t SlidingModel::EndAtSlideLimit() {
  TORV_LOG_WARN_AS(tag_, "已达到token数量上限，请手动执行reset");
  // The reset leaves the text stream alone: what it still holds back (the first bytes of a
  // character) is the answer's last text, flushed once the answer has ended. Each prefill starts
  // a fresh stream.
  Reset();
  answer_cut_ = true;
  return family_.pad_id;
}

int32_t SlidingModel::DnnModelInfer(const utils::InferParam& param, const std::string& key) {
  // Only what the CPU wrote since the last run: ids, positions and mask. The caches are cleared
  // and flushed by Reset alone.
  static const std::vector<int32_t> kOwnInputIndices = {0, 1, 2};
  return pack_.inference().Run(pack_.models().names.at(key), param, kOwnInputIndices,
                               [this](void* task, int32_t status, const std::string& model_name) {
                                 InferTaskDoneCb(task, status, model_name);
                               });
}

void SlidingModel::InferTaskDoneCb(void* task, int status, const std::string& model_name) {
  // Only the logits come back to the CPU; the caches stay where the next run reads them.
  pack_.inference().Complete(task, status, model_name, {static_cast<int32_t>(logits_index_)});
}

}  // namespace torv::lm_model
