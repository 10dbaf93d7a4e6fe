/*
 * Turns a DecoderCheckpoint into a pack of two models over one weight list. PlanWeights registers
 * each stored weight with a WeightPlan, along with a reader that pulls its rows from the
 * checkpoint on demand. BuildModel describes each model's parameters and I/O tensors, and
 * WeightPlan::Stream writes models and weights into the sink. The prefill model runs options.chunk
 * rows and the decode model one, and both list the same weight names. WriteDecoderPack wraps the
 * stream with WritePackFile for a path.
 */
#include "targets/decoder_pack.h"

#include <vector>

#include "dnn/decoder_format.h"
#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;
using zr::pack::ModelEntry;
using zr::pack::TensorEntry;

// Only integer element types keep the given scale; other types get 1, so a scale set for a float
// tensor has no effect.
TensorEntry Io(std::string name, int32_t type, std::vector<uint32_t> shape, float scale = 1.0f) {
  TensorEntry t;
  t.name = std::move(name);
  t.data_type = type;
  t.shape = std::move(shape);
  t.scales = {zr::pack::IsIntegerType(type) ? scale : 1.0f};
  return t;
}

uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

ModelEntry BuildModel(const DecoderShape& s, const DecoderPackOptions& o, int64_t rows,
                      const std::string& name, const std::vector<std::string>& weights) {
  // omni_text always takes embeddings; the other layouts take them only when embeddings_input is
  // set.
  const bool omni = o.layout == fmtd::kLayoutOmniText;
  const bool embeddings = omni || o.embeddings_input;
  // lm_flag adds an aux cache tensor per layer beside key and value.
  const int64_t cache_tensors = o.lm_flag ? 3 : 2;
  ModelEntry m;
  m.name = name;
  m.kind = fmtd::kKind;
  m.params = {{fmtd::kLayout, o.layout},
              {fmtd::kHiddenSize, s.hidden},
              {fmtd::kNumLayers, s.layers},
              {fmtd::kNumHeads, s.heads},
              {fmtd::kNumKvHeads, s.kv_heads},
              {fmtd::kHeadDim, s.head_dim},
              {fmtd::kFfnSize, s.ffn},
              {fmtd::kVocabSize, s.vocab},
              {fmtd::kRopeTheta, s.rope_theta},
              {fmtd::kNormEps, s.norm_eps},
              {fmtd::kCacheTensors, cache_tensors},
              {fmtd::kInput, embeddings ? fmtd::kInputEmbeddings : fmtd::kInputIds},
              {fmtd::kTiedEmbeddings, s.tied_embeddings},
              {fmtd::kQkvBias, s.qkv_bias},
              {fmtd::kOutputBias, s.output_bias}};
  // q is rows per run (chunk or 1), c the cache length, e the width; h and d size each cached key
  // or value row.
  const uint32_t q = U32(rows), c = U32(o.cache), e = U32(s.hidden);
  const uint32_t h = U32(s.kv_heads), d = U32(s.head_dim);
  if (omni) {
    // omni_text adds a batch dimension to the mask and takes rotary cos and sin tables in place of
    // position ids.
    m.inputs = {Io("inputs_embeds", o.embeddings_type, {1, q, e}, o.embeddings_scale),
                Io("attention_mask", o.mask_type, {1, 1, q, c}, o.mask_scale),
                Io("rope_cos", o.rope_type, {1, 1, q, d}, o.rope_scale),
                Io("rope_sin", o.rope_type, {1, 1, q, d}, o.rope_scale)};
  } else {
    m.inputs = {embeddings ? Io("inputs_embeds", o.embeddings_type, {1, q, e}, o.embeddings_scale)
                           : Io("input_ids", o.ids_type, {1, q}),
                Io("position_ids", o.positions_type, {1, q}),
                Io("attention_mask", o.mask_type, {q, c}, o.mask_scale)};
  }
  // Past tensors span the whole cache (c rows) and present tensors only this run's q rows.
  const std::vector<uint32_t> past =
      omni ? std::vector<uint32_t>{1, c, h, d} : std::vector<uint32_t>{c, h, d};
  const std::vector<uint32_t> present =
      omni ? std::vector<uint32_t>{1, q, h, d} : std::vector<uint32_t>{q, h, d};
  // Rounds vocab up to a multiple of logits_align, which must be at least 1, e.g. 32000 with align
  // 48 gives 667 * 48 = 32016.
  const int64_t vocab_padded = (s.vocab + o.logits_align - 1) / o.logits_align * o.logits_align;
  TensorEntry logits = Io("logits", o.logits_type, {1, q, U32(s.vocab)}, o.logits_scale);
  // Exactly the padded rows: the engine derives the row stride from this size.
  logits.aligned_size = rows * vocab_padded * zr::pack::ElementSize(o.logits_type);
  m.outputs = {logits};
  // Adds past_<what>.<layer> as an input and present_<what>.<layer> as an output, e.g. past_key.3
  // and present_key.3.
  auto cache_pair = [&](const char* what, int64_t layer) {
    const std::string i = std::to_string(layer);
    m.inputs.push_back(
        Io(std::string("past_") + what + "." + i, o.cache_type, past, o.cache_scale));
    m.outputs.push_back(
        Io(std::string("present_") + what + "." + i, o.cache_type, present, o.cache_scale));
  };
  // Cache tensors follow the regular inputs: every layer's key (and aux) pair first, then every
  // layer's value pair.
  for (int64_t i = 0; i < s.layers; ++i) {
    cache_pair("key", i);
    if (o.lm_flag) cache_pair("aux", i);
  }
  for (int64_t i = 0; i < s.layers; ++i) cache_pair("value", i);
  m.weights = weights;
  return m;
}

// The checkpoint's weights the pack stores, in pack order.
void PlanWeights(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& o,
                 WeightPlan* plan) {
  const DecoderShape& s = checkpoint.Shape();
  // Each reader holds the checkpoint by reference and its own copy of name, so the checkpoint must
  // outlive plan.Stream.
  auto reader = [&checkpoint](const std::string& name) -> RowReader {
    return [&checkpoint, name](int64_t row0, int64_t count, float* out, std::string* error) {
      return checkpoint.ReadRows(name, row0, count, out, error);
    };
  };
  auto vector = [&](const std::string& name) {
    plan->Vector(name, WeightDims(s, name).rows, reader(name));
  };
  auto matrix = [&](const std::string& name, bool panels) {
    plan->Matrix(name, WeightDims(s, name), o.weight_type, panels, reader(name));
  };
  // In the order a run reads them, so that reading a freshly mapped pack ahead (PackWarmer)
  // brings in what the first prefill needs next: the embedding table (a row per token, from the
  // first moment on), the layers, the output head.
  const bool ids = o.layout != fmtd::kLayoutOmniText && !o.embeddings_input;
  if (s.tied_embeddings || ids) matrix(fmtd::kTokenEmbd, s.tied_embeddings);
  for (int64_t i = 0; i < s.layers; ++i) {
    vector(fmtd::LayerWeight(i, fmtd::kAttnNorm));
    for (const char* role : {fmtd::kAttnQ, fmtd::kAttnK, fmtd::kAttnV}) {
      matrix(fmtd::LayerWeight(i, role), true);
      // A bias follows its own matrix, and only when the shape says the model has one.
      if (s.qkv_bias) vector(fmtd::LayerWeight(i, role) + fmtd::kBiasSuffix);
    }
    matrix(fmtd::LayerWeight(i, fmtd::kAttnOutput), true);
    if (s.output_bias) vector(fmtd::LayerWeight(i, fmtd::kAttnOutput) + fmtd::kBiasSuffix);
    vector(fmtd::LayerWeight(i, fmtd::kFfnNorm));
    for (const char* role : {fmtd::kFfnGate, fmtd::kFfnUp, fmtd::kFfnDown}) {
      matrix(fmtd::LayerWeight(i, role), true);
    }
  }
  vector(fmtd::kOutputNorm);
  if (!s.tied_embeddings) matrix(fmtd::kOutput, true);
}

}  // namespace

// An empty name gives model_prefill; name foo gives foo_prefill, or foo_text_model_prefill for
// omni_text.
std::string PrefillModelName(const DecoderPackOptions& o) {
  if (o.layout == fmtd::kLayoutOmniText) {
    return o.name.empty() ? "text_model_prefill" : o.name + "_text_model_prefill";
  }
  return (o.name.empty() ? "model" : o.name) + "_prefill";
}

std::string DecodeModelName(const DecoderPackOptions& o) {
  if (o.layout == fmtd::kLayoutOmniText) {
    return o.name.empty() ? "text_model_decode" : o.name + "_text_model_decode";
  }
  return (o.name.empty() ? "model" : o.name) + "_decode";
}

// Weights are planned first because both model entries list the plan's names.
bool StreamDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                       const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  WeightPlan plan;
  PlanWeights(checkpoint, options, &plan);
  const DecoderShape& s = checkpoint.Shape();
  const std::vector<ModelEntry> models = {
      BuildModel(s, options, options.chunk, PrefillModelName(options), plan.Names()),
      BuildModel(s, options, 1, DecodeModelName(options), plan.Names())};
  return plan.Stream(models, sink, show_progress, error);
}

bool WriteDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                      const std::string& path, bool show_progress, std::string* error) {
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        return StreamDecoderPack(checkpoint, options, sink, show_progress, failure);
      },
      error);
}

}  // namespace torv::pack
