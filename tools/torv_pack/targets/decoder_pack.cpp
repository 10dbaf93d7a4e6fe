#include "targets/decoder_pack.h"

#include <cstring>
#include <memory>
#include <vector>

#include "atomic_file.h"
#include "dnn/decoder_format.h"
#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "progress.h"
#include "weight_encoding.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;
using zr::pack::ModelEntry;
using zr::pack::TensorEntry;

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
  const bool omni = o.layout == fmtd::kLayoutOmniText;
  const bool embeddings = omni || o.embeddings_input;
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
  const uint32_t q = U32(rows), c = U32(o.cache), e = U32(s.hidden);
  const uint32_t h = U32(s.kv_heads), d = U32(s.head_dim);
  if (omni) {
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
  const std::vector<uint32_t> past =
      omni ? std::vector<uint32_t>{1, c, h, d} : std::vector<uint32_t>{c, h, d};
  const std::vector<uint32_t> present =
      omni ? std::vector<uint32_t>{1, q, h, d} : std::vector<uint32_t>{q, h, d};
  const int64_t vocab_padded = (s.vocab + o.logits_align - 1) / o.logits_align * o.logits_align;
  TensorEntry logits = Io("logits", o.logits_type, {1, q, U32(s.vocab)}, o.logits_scale);
  // Exactly the padded rows: the engine derives the row stride from this size.
  logits.aligned_size = rows * vocab_padded * zr::pack::ElementSize(o.logits_type);
  m.outputs = {logits};
  auto cache_pair = [&](const char* what, int64_t layer) {
    const std::string i = std::to_string(layer);
    m.inputs.push_back(
        Io(std::string("past_") + what + "." + i, o.cache_type, past, o.cache_scale));
    m.outputs.push_back(
        Io(std::string("present_") + what + "." + i, o.cache_type, present, o.cache_scale));
  };
  for (int64_t i = 0; i < s.layers; ++i) {
    cache_pair("key", i);
    if (o.lm_flag) cache_pair("aux", i);
  }
  for (int64_t i = 0; i < s.layers; ++i) cache_pair("value", i);
  m.weights = weights;
  return m;
}

// The weights of the pack and how each one's bytes are made.
class WeightPlan {
 public:
  WeightPlan(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& o)
      : checkpoint_(checkpoint), options_(o) {}

  bool Build(std::string* error) {
    const DecoderShape& s = checkpoint_.Shape();
    const bool ids = o().layout != fmtd::kLayoutOmniText && !o().embeddings_input;
    if (s.tied_embeddings) {
      Matrix(fmtd::kTokenEmbd, true);
    } else {
      if (ids) Matrix(fmtd::kTokenEmbd, false);
      Matrix(fmtd::kOutput, true);
    }
    Vector(fmtd::kOutputNorm);
    for (int64_t i = 0; i < s.layers; ++i) {
      Vector(fmtd::LayerWeight(i, fmtd::kAttnNorm));
      for (const char* role : {fmtd::kAttnQ, fmtd::kAttnK, fmtd::kAttnV}) {
        Matrix(fmtd::LayerWeight(i, role), true);
        if (s.qkv_bias) Vector(fmtd::LayerWeight(i, role) + fmtd::kBiasSuffix);
      }
      Matrix(fmtd::LayerWeight(i, fmtd::kAttnOutput), true);
      if (s.output_bias) Vector(fmtd::LayerWeight(i, fmtd::kAttnOutput) + fmtd::kBiasSuffix);
      Vector(fmtd::LayerWeight(i, fmtd::kFfnNorm));
      for (const char* role : {fmtd::kFfnGate, fmtd::kFfnUp, fmtd::kFfnDown}) {
        Matrix(fmtd::LayerWeight(i, role), true);
      }
    }
    for (Entry& entry : entries_) {
      if (!writer_.AddWeight(entry.weight, entry.source, error)) return false;
      names_.push_back(entry.weight.name);
      total_ += entry.bytes;
    }
    return true;
  }

  zr::pack::PackWriter& Writer() { return writer_; }
  const std::vector<std::string>& Names() const { return names_; }
  uint64_t TotalBytes() const { return total_; }
  void SetProgress(Progress* progress) { progress_ = progress; }
  // The checkpoint's message when a weight's source failed.
  const std::string& SourceError() const { return error_; }

 private:
  struct Entry {
    zr::pack::WeightEntry weight;
    zr::pack::WeightSource source;
    uint64_t bytes;
  };

  const DecoderPackOptions& o() const { return options_; }

  void Vector(const std::string& name) {
    const DecoderCheckpoint::Dims dims = WeightDims(checkpoint_.Shape(), name);
    const auto n = static_cast<uint64_t>(dims.rows);
    entries_.push_back({{name, zr::pack::kFloat32, {n}},
                        [this, name, dims](uint8_t* out, uint64_t size) {
                          const bool ok = checkpoint_.ReadRows(
                              name, 0, dims.rows, reinterpret_cast<float*>(out), &error_);
                          if (progress_ != nullptr) progress_->Advance(size, name);
                          return ok;
                        },
                        n * 4});
  }

  void Matrix(const std::string& name, bool panels) {
    const DecoderCheckpoint::Dims dims = WeightDims(checkpoint_.Shape(), name);
    const int32_t type = o().weight_type;
    std::vector<uint64_t> shape;
    if (panels) {
      shape = {static_cast<uint64_t>((dims.rows + fmtd::kPanel - 1) / fmtd::kPanel),
               static_cast<uint64_t>(dims.cols), static_cast<uint64_t>(fmtd::kPanel)};
    } else {
      shape = {static_cast<uint64_t>(dims.rows), static_cast<uint64_t>(dims.cols)};
    }
    uint64_t bytes = zr::pack::ElementSize(type);
    for (const uint64_t dim : shape) bytes *= dim;
    // The scales come out of the matrix's own pass, which the writer runs first.
    auto scales = std::make_shared<std::vector<float>>();
    entries_.push_back({{name, type, shape},
                        [this, name, type, panels, scales](uint8_t* out, uint64_t) {
                          return EncodeMatrix(
                              checkpoint_, name, type, panels, out, scales.get(),
                              [this, &name](uint64_t done) {
                                if (progress_ != nullptr) progress_->Advance(done, name);
                              },
                              &error_);
                        },
                        bytes});
    if (type != zr::pack::kInt8) return;
    const auto n = static_cast<uint64_t>(dims.rows);
    entries_.push_back({{name + fmtd::kScaleSuffix, zr::pack::kFloat32, {n}},
                        [scales](uint8_t* out, uint64_t size) {
                          if (scales->size() * 4 != size) return false;
                          std::memcpy(out, scales->data(), size);
                          return true;
                        },
                        n * 4});
  }

  const DecoderCheckpoint& checkpoint_;
  const DecoderPackOptions& options_;
  zr::pack::PackWriter writer_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
  uint64_t total_ = 0;
  Progress* progress_ = nullptr;
  std::string error_;
};

}  // namespace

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

bool StreamDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                       const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  WeightPlan plan(checkpoint, options);
  if (!plan.Build(error)) return false;
  const DecoderShape& s = checkpoint.Shape();
  for (const auto& [rows, name] : {std::pair{options.chunk, PrefillModelName(options)},
                                   std::pair{int64_t{1}, DecodeModelName(options)}}) {
    if (!plan.Writer().AddModel(BuildModel(s, options, rows, name, plan.Names()), error)) {
      return false;
    }
  }
  Progress progress(plan.TotalBytes(), show_progress);
  plan.SetProgress(&progress);
  const bool ok = plan.Writer().Write(sink, error);
  plan.SetProgress(nullptr);
  if (!ok) {
    if (!plan.SourceError().empty()) *error += ": " + plan.SourceError();
    return false;
  }
  progress.Finish();
  return true;
}

bool WriteDecoderPack(const DecoderCheckpoint& checkpoint, const DecoderPackOptions& options,
                      const std::string& path, bool show_progress, std::string* error) {
  const std::unique_ptr<torv_tools::AtomicFile> file = torv_tools::AtomicFile::Create(path, error);
  if (file == nullptr) return false;
  const auto sink = [&file](const uint8_t* data, uint64_t size, std::string* failure) {
    return file->Write(data, size, failure);
  };
  return StreamDecoderPack(checkpoint, options, sink, show_progress, error) && file->Commit(error);
}

}  // namespace torv::pack
