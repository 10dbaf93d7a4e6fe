/*
 * Checks the tensor descriptions of the text, vision and audio models against the shapes the
 * runtime feeds, logging the first mismatch and returning -1. ReadTextShapes reads the window and
 * the heads from the prefill model's first key cache and takes the layer count from the number of
 * cache inputs. It then checks the prefill model, which also gives the chunk length, the embedding
 * width and the vocabulary. The decode model is checked after it with one position and must agree
 * with those values. The vision and audio checks compare against sizes their callers pass in.
 */
#include "lm_model/omni_model/model_shapes.h"

#include <string>

#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Stands for a dimension the check reads rather than prescribes.
constexpr int64_t kAny = -1;

std::string ShapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    // For example {1, kAny, 896} gives "[1, *, 896]".
    text += (i ? ", " : "") + (dims[i] == kAny ? std::string("*") : std::to_string(dims[i]));
  }
  return text + "]";
}

std::vector<int64_t> DimsOf(const zrDNNTensorProperties& props) {
  std::vector<int64_t> dims;
  // Bounded by both the reported count and the array size, so a count that is too large cannot
  // read past valid_shape.
  for (uint32_t i = 0; i < props.valid_shape_num && i < ZRDNN_MAX_DIMS; ++i) {
    dims.push_back(props.valid_shape[i]);
  }
  return dims;
}

// The tensor at index of list, named what in the error line, must have the element type and the
// shape (kAny matches any positive size); the dims it has go to got.
bool Expect(const std::vector<zrDNNTensor>& list, size_t index, const std::string& what,
            int32_t type, const std::vector<int64_t>& shape, std::vector<int64_t>& got) {
  if (index >= list.size()) {
    TORV_LOG_ERROR(kTag, "{} is missing: the model has {} such tensors", what, list.size());
    return false;
  }
  const zrDNNTensorProperties& props = list[index].props;
  got = DimsOf(props);
  // At least one scale is needed because CheckTextModel reads scales[0] of each own input.
  bool fits = props.data_type == type && got.size() == shape.size() && props.scale_num >= 1;
  for (size_t i = 0; fits && i < shape.size(); ++i) {
    // Each dimension must be positive even where kAny stands.
    fits = got[i] > 0 && (shape[i] == kAny || got[i] == shape[i]);
  }
  if (!fits) {
    TORV_LOG_ERROR(kTag, "{} is {} of element type {}; the model needs {} of element type {}", what,
                   ShapeText(got), props.data_type, ShapeText(shape), type);
  }
  return fits;
}

bool Expect(const std::vector<zrDNNTensor>& list, size_t index, const std::string& what,
            int32_t type, const std::vector<int64_t>& shape) {
  std::vector<int64_t> got;
  return Expect(list, index, what, type, shape, got);
}

// The own inputs and the logits of one text model with Q positions per run (kAny: read Q here).
bool CheckTextModel(const std::vector<zrDNNTensor>& inputs, const std::vector<zrDNNTensor>& outputs,
                    const char* model, int64_t rotary_width, TextShapes& shapes, int64_t& chunk,
                    std::array<float, kTextOwnInputs>& scales) {
  const std::string name(model);
  std::vector<int64_t> got;
  // The prefill pass gives kAny for the chunk and 0 for the width, so both are read here; the
  // decode pass gives 1 and the width already read, so it must match them.
  if (!Expect(inputs, 0, name + " input 0 (embeddings)", torv_components::kInt16,
              {1, chunk, shapes.embed_width == 0 ? kAny : shapes.embed_width}, got)) {
    return false;
  }
  // got holds three dims here, since Expect passed only with the three-dim shape.
  chunk = got[1];
  shapes.embed_width = got[2];
  const int64_t cache = shapes.cache_len;
  const int32_t s16 = torv_components::kInt16;
  if (!Expect(inputs, 1, name + " input 1 (mask)", s16, {1, 1, chunk, cache}) ||
      !Expect(inputs, 2, name + " input 2 (cosines)", s16, {1, 1, chunk, rotary_width}) ||
      !Expect(inputs, 3, name + " input 3 (sines)", s16, {1, 1, chunk, rotary_width}) ||
      !Expect(outputs, 0, name + " output 0 (logits)", s16,
              {1, chunk, shapes.vocab == 0 ? kAny : shapes.vocab}, got)) {
    return false;
  }
  shapes.vocab = got[2];
  for (int32_t i = 0; i < kTextOwnInputs; ++i) scales[i] = inputs[i].props.scales[0];
  const int64_t caches = static_cast<int64_t>(inputs.size()) - kTextOwnInputs;
  // Two caches per layer as inputs, and at least the logits plus one output per cache.
  if (caches != 2 * shapes.layers || static_cast<int64_t>(outputs.size()) < 1 + caches) {
    TORV_LOG_ERROR(kTag,
                   "{} has {} inputs and {} outputs; the model needs {} own inputs, a key and a "
                   "value cache for each of {} layers and an output for each",
                   name, inputs.size(), outputs.size(), kTextOwnInputs, shapes.layers);
    return false;
  }
  for (int64_t m = 0; m < caches; ++m) {
    // The first `layers` caches are keys and the rest are values. Each one must have input 4's
    // element type and the shape of the window and heads.
    const std::string role = m < shapes.layers ? "key" : "value";
    if (!Expect(inputs, kTextOwnInputs + m,
                name + " input " + std::to_string(kTextOwnInputs + m) + " (" + role + " cache)",
                inputs[kTextOwnInputs].props.data_type,
                {1, cache, shapes.head_num, shapes.head_dim})) {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t ReadTextShapes(const PackModels& models, int64_t rotary_width, TextShapes& out) {
  const std::vector<zrDNNTensor>& inputs = *models.prefill_inputs;
  TextShapes shapes;
  // The first key cache gives the window and the heads; the embedding width is input 0's own.
  std::vector<int64_t> cache;
  // The expected element type is the tensor's own, so only the shape is tested. When the input is
  // missing, the index check fails first and the 0 is never compared.
  if (!Expect(inputs, kTextOwnInputs, "text_model_prefill input 4 (key cache)",
              inputs.size() > kTextOwnInputs ? inputs[kTextOwnInputs].props.data_type : 0,
              {1, kAny, kAny, kAny}, cache)) {
    return -1;
  }
  shapes.cache_len = cache[1];
  shapes.head_num = cache[2];
  shapes.head_dim = cache[3];
  const int64_t caches = static_cast<int64_t>(inputs.size()) - kTextOwnInputs;
  // For example, 52 inputs give 48 caches and 24 layers; an odd count cannot split into keys and
  // values.
  if (caches % 2 != 0) {
    TORV_LOG_ERROR(kTag,
                   "text_model_prefill has {} cache inputs; the model needs two per layer (keys, "
                   "then values)",
                   caches);
    return -1;
  }
  shapes.layers = static_cast<int32_t>(caches / 2);
  int64_t chunk = kAny;
  if (!CheckTextModel(inputs, *models.prefill_outputs, "text_model_prefill", rotary_width, shapes,
                      chunk, shapes.prefill_scales)) {
    return -1;
  }
  shapes.chunk = chunk;
  // A prefill chunk must fit inside the cache window that its mask spans.
  if (shapes.chunk > shapes.cache_len) {
    TORV_LOG_ERROR(kTag, "the prefill chunk of {} positions is longer than the window of {}",
                   shapes.chunk, shapes.cache_len);
    return -1;
  }
  // A named variable, since CheckTextModel takes the chunk by reference.
  int64_t one = 1;
  if (!CheckTextModel(*models.decode_inputs, *models.decode_outputs, "text_model_decode",
                      rotary_width, shapes, one, shapes.decode_scales)) {
    return -1;
  }
  // out is written only after both models pass, so a failure leaves it as it was.
  out = shapes;
  return 0;
}

int32_t CheckVisionShapes(const std::vector<zrDNNTensor>& inputs,
                          const std::vector<zrDNNTensor>& outputs, int64_t patch_values,
                          int64_t rows, int64_t embed_width) {
  std::vector<int64_t> got;
  if (!Expect(inputs, 0, "visual input 0 (patches)", torv_components::kFloat32, {kAny, kAny},
              got)) {
    return -1;
  }
  // Only the product of the patch tensor's two dims is fixed; for example [64, 1176] and [1176,
  // 64] both fit a block of 75264 values.
  if (got[0] * got[1] != patch_values) {
    TORV_LOG_ERROR(kTag, "visual input 0 (patches) holds {} values; a patch block is {}",
                   got[0] * got[1], patch_values);
    return -1;
  }
  return Expect(outputs, 0, "visual output 0", torv_components::kFloat32, {rows, embed_width}) ? 0
                                                                                               : -1;
}

int32_t CheckAudioShapes(const std::vector<zrDNNTensor>& inputs,
                         const std::vector<zrDNNTensor>& outputs, const AudioShapes& shapes,
                         int64_t embed_width) {
  // The checks short-circuit, so only the first mismatch is logged.
  const bool fits = Expect(inputs, 0, "audio_tower input 0 (mel features)",
                           torv_components::kFloat32, {1, shapes.mel_bins, shapes.frames}) &&
                    Expect(inputs, 1, "audio_tower input 1 (frame mask)", torv_components::kInt32,
                           {1, 1, shapes.frames}) &&
                    Expect(inputs, 2, "audio_tower input 2 (attention mask)",
                           torv_components::kFloat32, {1, shapes.steps, shapes.steps}) &&
                    Expect(outputs, 0, "audio_tower output 0", torv_components::kFloat32,
                           {shapes.rows, embed_width});
  return fits ? 0 : -1;
}

}  // namespace torv::lm_model::omni
