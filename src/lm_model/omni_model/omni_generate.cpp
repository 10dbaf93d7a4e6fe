// OmniModel: the chunked prefill, decode steps and the end of an answer.
#include "lm_model/omni_model/masks.h"
#include "lm_model/omni_model/omni_model.h"
#include "lm_model/omni_model/omni_tokens.h"
#include "lm_model/omni_model/quantize.h"
#include "lm_model/omni_model/rotary.h"
#include "lm_model/omni_model/splits.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// Only what the CPU writes for a run: embeddings, mask, cosines, sines. The caches are cleared
// and flushed by Reset alone, and written by the runs themselves.
const std::vector<int32_t> kOwnInputIndices = {0, 1, 2, 3};
// Only the logits come back to the CPU.
const std::vector<int32_t> kLogitsOutput = {0};

// Multiplies the tensor's valid dimensions, so a tensor with no valid dimensions counts as one
// element. For a shape of 1 x 128 x 896 the count is 114688, which WriteOwnInputs compares with
// each vector's size.
int64_t ElementsOf(const zrDNNTensor& tensor) {
  int64_t count = 1;
  for (uint32_t i = 0; i < tensor.props.valid_shape_num; ++i) count *= tensor.props.valid_shape[i];
  return count;
}

}  // namespace

// At the end-of-sequence token, or once the answer was cut, the stream decoder is flushed instead
// of fed. Text it still holds comes out, and the turn-end token returned for a cut is never
// decoded itself.
std::string OmniModel::TextOf(int32_t token) {
  return tokenizer_->IsEos(token) || answer_cut_ ? stream_->Flush() : stream_->Push(token);
}

int32_t OmniModel::WriteOwnInputs(std::vector<zrDNNTensor>& inputs,
                                  const std::array<float, omni::kTextOwnInputs>& scales,
                                  const std::vector<float>& embeddings,
                                  const std::vector<float>& mask, const std::vector<float>& cosines,
                                  const std::vector<float>& sines) {
  // The order must match kOwnInputIndices and the scales array: entry i is quantized with
  // scales[i] into inputs[i].
  const std::array<const std::vector<float>*, omni::kTextOwnInputs> values = {&embeddings, &mask,
                                                                              &cosines, &sines};
  for (int32_t i = 0; i < omni::kTextOwnInputs; ++i) {
    const std::vector<float>& input = *values[i];
    // A size mismatch stops before this input is written, but the inputs before it have already
    // been quantized into their tensors.
    if (static_cast<int64_t>(input.size()) != ElementsOf(inputs[i])) {
      TORV_LOG_ERROR_AS(tag_, "text input {} takes {} values, not {}", i, ElementsOf(inputs[i]),
                        input.size());
      return -1;
    }
    if (omni::QuantizeS16(input.data(), input.size(), scales[i],
                          static_cast<int16_t*>(inputs[i].mem.virt_addr)) != 0) {
      return -1;
    }
  }
  return 0;
}

int32_t OmniModel::PlaceOutputs(const std::vector<zrDNNTensor>& inputs,
                                std::vector<zrDNNTensor>& outputs) {
  // A run writes its new keys and values just past each window; the slide then makes them the
  // window's last positions.
  if (PlaceCacheOutputs(layout_, inputs, outputs, kv_layer_elems_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache outputs cannot be placed after their windows");
    return -1;
  }
  return 0;
}

// cache_slide_ grows by head_num for each position written, so this asks whether the positions
// used after steps more would pass cache_len. With head_num 2, cache_len 512 and 510 positions
// used (slide 1020), two more steps give 1024, which is not above 1024, so the result is false;
// three steps make it true.
bool OmniModel::CacheFullAfter(int64_t steps) const {
  return cache_slide_ + steps * shapes_.head_num > shapes_.head_num * shapes_.cache_len;
}

// names.at throws for an unknown key. Only the four CPU-written inputs are flushed for the run,
// and the completion callback brings back output 0 alone.
int32_t OmniModel::RunText(const utils::InferParam& param, const char* key) {
  const std::string& name = text_.models().names.at(key);
  if (text_.inference().Run(name, param, kOwnInputIndices,
                            [this](void* task, int32_t status, const std::string& model_name) {
                              text_.inference().Complete(task, status, model_name, kLogitsOutput);
                            }) != 0) {
    TORV_LOG_ERROR_AS(tag_, "TextDnnModelInfer {} failed", name);
    return -1;
  }
  return 0;
}

// Ties keep the lowest index, since only a strictly greater value replaces best. The pointer kept
// for GetLogitsPtr points into the output tensor's memory, so the next run overwrites what it
// views. The scale is the tensor's first scale.
int32_t OmniModel::Greedy(const zrDNNTensor& logits, int64_t row) {
  const int16_t* values = static_cast<const int16_t*>(logits.mem.virt_addr) + row * shapes_.vocab;
  last_logits_ = values;
  last_logits_scale_ = logits.props.scales[0];
  int32_t best = 0;
  for (int64_t i = 1; i < shapes_.vocab; ++i) {
    if (values[i] > values[best]) best = static_cast<int32_t>(i);
  }
  return best;
}

// The size argument is ignored. Before any Greedy call, or after Reset, the view is empty.
LogitsView OmniModel::GetLogitsPtr(size_t /*size*/) const {
  if (last_logits_ == nullptr) return {};
  return {last_logits_, static_cast<uint64_t>(shapes_.vocab),
          static_cast<uint64_t>(torv_components::kInt16)};
}

// Embeddings, positions and the causal mask are split into plan_.chunks pieces. Each chunk is
// written, run, and then followed by a slide of the cache windows. It returns the greedy token
// after the final chunk, -1 on any failure, or kTurnEndId with answer_cut_ set when stopped or
// when the windows are full.
int32_t OmniModel::DoTextPrefillImpl(const utils::InferParam& param,
                                     const std::function<bool()>& should_stop) {
  const int64_t chunks = plan_.chunks;
  const int64_t chunk = shapes_.chunk;
  std::vector<std::vector<float>> embeddings;
  std::vector<omni::PositionIds> positions;
  std::vector<omni::MaskRows> masks;
  std::vector<std::vector<float>> flat_masks;
  if (omni::SplitInputsEmbeds(inputs_embeds_, chunks, embeddings) != 0 ||
      omni::SplitPositionIds(prompt_.position_ids, chunks, positions) != 0 ||
      omni::SplitCausalMask(prompt_.causal_mask, chunks, masks) != 0 ||
      omni::BuildMaskChunks2D(masks, omni::kChunkMaskFill, flat_masks) != 0) {
    return -1;
  }
  std::vector<zrDNNTensor>& inputs = *text_.models().prefill_inputs;
  std::vector<zrDNNTensor>& outputs = *text_.models().prefill_outputs;
  std::vector<float> cosines;
  std::vector<float> sines;
  for (int64_t c = 0; c < chunks; ++c) {
    // Checked before each chunk, so the chunks already run stay in the caches until Reset.
    if (should_stop && should_stop()) {
      answer_cut_ = true;
      return omni::kTurnEndId;
    }
    if (CacheFullAfter(chunk)) {
      TORV_LOG_WARN_AS(tag_, "已达到token数量上限");
      answer_cut_ = true;
      return omni::kTurnEndId;
    }
    if (omni::GatherRotaryRows(text_cos_, positions[c], 0, chunk, cosines) != 0 ||
        omni::GatherRotaryRows(text_sin_, positions[c], 0, chunk, sines) != 0 ||
        WriteOwnInputs(inputs, shapes_.prefill_scales, embeddings[c], flat_masks[c], cosines,
                       sines) != 0 ||
        PlaceOutputs(inputs, outputs) != 0 || RunText(param, kPrefillModel) != 0 ||
        UpdateCacheSlide(chunk * shapes_.head_num) != 0) {
      return -1;
    }
    // Advanced only after the slide succeeded, so a failure leaves the count matching the windows.
    cache_slide_ += shapes_.head_num * chunk;
  }
  // PreparePrompt puts the padding in front of the prompt, so row chunk - 1 of the last chunk is
  // the prompt's last real token.
  return Greedy(outputs[0], chunk - 1);
}

int OmniModel::DoPrefill(const LmInput& input, std::string& text) {
  if (!prompt_ready_) {
    TORV_LOG_ERROR_AS(tag_, "no conversation is prepared for the prefill (DoOmniProcess first)");
    return -1;
  }
  // Cleared at once, so a prepared prompt runs at most once, even when the prefill then fails.
  prompt_ready_ = false;
  answer_cut_ = false;
  stream_->Reset();
  timer_.StartPrefill();
  last_token_ = DoTextPrefillImpl(input.infer_param_, input.should_stop_);
  // The speed is reckoned over the padded length, padding included.
  timer_.EndPrefill(static_cast<double>(plan_.padded));
  generated_count_ = 0;
  if (last_token_ == -1) return -1;
  text = TextOf(last_token_);
  // Tells the first decode step to collapse the prompt's positions to their last value.
  first_decode_ = true;
  return 0;
}

int32_t OmniModel::DoTextDecodeImpl(const utils::InferParam& param) {
  if (first_decode_) {
    // The decode steps carry one position per axis, each following the prompt's last.
    for (auto& axis : prompt_.position_ids) axis[0] = {axis[0].back()};
    first_decode_ = false;
  }
  // A negative token, or one past the embedding table, fails here rather than reading outside the
  // table.
  if (last_token_ < 0 || last_token_ >= embed_tokens_.rows) {
    TORV_LOG_ERROR_AS(tag_, "token {} has no embedding row to decode from", last_token_);
    return -1;
  }
  // Checked before the run: a run past the window would read rotary rows and write cache
  // entries that do not exist.
  if (CacheFullAfter(1)) {
    TORV_LOG_WARN_AS(tag_, "已达到token数量上限");
    answer_cut_ = true;
    return omni::kTurnEndId;
  }
  // Each axis moves one position on, so the first step sits one past the prompt's last position.
  for (auto& axis : prompt_.position_ids) axis[0][0] += 1;
  const float* row = embed_tokens_.Row(last_token_);
  const std::vector<float> embedding(row, row + embed_tokens_.width);
  // Counted before the mask is built, so the mask takes in the token being decoded.
  valid_token_count_ += 1;
  std::vector<float> mask;
  omni::CreateAttentionMask(mask, shapes_.cache_len, valid_token_count_);
  std::vector<float> cosines;
  std::vector<float> sines;
  std::vector<zrDNNTensor>& inputs = *text_.models().decode_inputs;
  std::vector<zrDNNTensor>& outputs = *text_.models().decode_outputs;
  if (omni::GatherRotaryRows(text_cos_, prompt_.position_ids, 0, 1, cosines) != 0 ||
      omni::GatherRotaryRows(text_sin_, prompt_.position_ids, 0, 1, sines) != 0 ||
      WriteOwnInputs(inputs, shapes_.decode_scales, embedding, mask, cosines, sines) != 0 ||
      PlaceOutputs(inputs, outputs) != 0 || RunText(param, kDecodeModel) != 0 ||
      UpdateCacheSlide(shapes_.head_num) != 0) {
    return -1;
  }
  cache_slide_ += shapes_.head_num;
  // The decode model holds a single position, so its logits are row 0.
  return Greedy(outputs[0], 0);
}

int OmniModel::DoDecode(const LmInput& input, std::string& text) {
  // last_token_ is -1 after Reset and before any prefill, so a decode then fails too.
  if (answer_cut_ || tokenizer_->IsEos(last_token_) || last_token_ < 0) {
    TORV_LOG_ERROR_AS(tag_, "the answer has ended; the next conversation starts after a reset");
    return -1;
  }
  timer_.CountDecodeStep();
  last_token_ = DoTextDecodeImpl(input.infer_param_);
  // Counted even when the step fails. ReachedEndOfSentence ends the answer once this count reaches
  // cache_len.
  generated_count_ += 1;
  if (last_token_ == -1) return -1;
  text = TextOf(last_token_);
  return 0;
}

}  // namespace torv::lm_model
