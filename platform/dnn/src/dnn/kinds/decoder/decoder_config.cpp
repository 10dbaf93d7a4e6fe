/*
 * Builds a DecoderConfig from a model description, or refuses a model it cannot run. Inside
 * ParseOrRefuse, ParseParams reads the layout and sizes, ParseTensors checks the model's inputs
 * and outputs against them and records their indices, and ParseWeights reads every layer's
 * weights, the output norm, the output matrix and the embedding table. Each step relies on fields
 * the steps before it set, so they must run in this order.
 */
#include "dnn/kinds/decoder/decoder_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dnn/decoder_format.h"
#include "dnn/kinds/common/manifest.h"
#include "dnn/pack_format.h"

namespace zr::host::decoder {
namespace {

namespace fmtd = zr::pack::decoder;
using kinds::CheckTensor;
using kinds::FlagParam;
using kinds::NumberParam;
using kinds::PositiveParam;
using kinds::Refuse;
using kinds::StringParam;
using kinds::WeightTable;
using nlohmann::json;

void ParseParams(const json& params, DecoderConfig* s) {
  // A missing layout reads as empty and falls to the refusal below.
  const std::string layout = StringParam(params, fmtd::kLayout, "");
  if (layout == fmtd::kLayoutQwen) {
    s->layout = Layout::kQwen;
  } else if (layout == fmtd::kLayoutSliding) {
    s->layout = Layout::kSliding;
  } else if (layout == fmtd::kLayoutOmniText) {
    s->layout = Layout::kOmniText;
  } else {
    Refuse("params.layout must be \"qwen\", \"sliding\" or \"omni_text\", got \"{}\"", layout);
  }
  s->hidden = PositiveParam(params, fmtd::kHiddenSize);
  s->layers = PositiveParam(params, fmtd::kNumLayers);
  s->heads = PositiveParam(params, fmtd::kNumHeads);
  s->kv_heads = PositiveParam(params, fmtd::kNumKvHeads);
  s->head_dim = PositiveParam(params, fmtd::kHeadDim);
  s->ffn = PositiveParam(params, fmtd::kFfnSize);
  s->vocab = PositiveParam(params, fmtd::kVocabSize);
  // Every kv head must serve the same number of query heads: 32 heads over 8 kv heads gives 4
  // each.
  if (s->heads % s->kv_heads != 0) {
    Refuse("params.num_heads ({}) must be a multiple of params.num_kv_heads ({})", s->heads,
           s->kv_heads);
  }
  // Rotary positions turn values in pairs, so head_dim must be even.
  if (s->head_dim % 2 != 0)
    Refuse("params.head_dim ({}) must be even for rotary positions", s->head_dim);
  s->norm_eps = static_cast<float>(NumberParam(params, fmtd::kNormEps, 1e-6));
  s->rope_theta = NumberParam(params, fmtd::kRopeTheta, 10000.0);

  // omni_text defaults to embeddings and the others to token ids; an explicit input is then
  // checked against the layout.
  const std::string input =
      StringParam(params, fmtd::kInput,
                  s->layout == Layout::kOmniText ? fmtd::kInputEmbeddings : fmtd::kInputIds);
  if (input != fmtd::kInputIds && input != fmtd::kInputEmbeddings) {
    Refuse("params.input must be \"ids\" or \"embeddings\", got \"{}\"", input);
  }
  s->ids_input = input == fmtd::kInputIds;
  if (s->layout == Layout::kSliding && !s->ids_input) Refuse("the sliding layout takes token ids");
  if (s->layout == Layout::kOmniText && s->ids_input)
    Refuse("the omni_text layout takes embeddings");
}

void ParseTensors(const ModelDesc& model, int64_t cache_tensors, DecoderConfig* s) {
  const bool omni = s->layout == Layout::kOmniText;
  // Inputs before the caches: omni_text takes embeddings, mask, cos and sin (4); the others take
  // ids or embeddings, positions and mask (3).
  const int32_t lead = omni ? 4 : 3;
  const int64_t want_inputs = lead + cache_tensors * s->layers;
  // Output 0 is the logits and the rest are new cache rows: 24 layers with 2 cache tensors need 49
  // outputs and 51 or 52 inputs.
  const int64_t want_outputs = 1 + cache_tensors * s->layers;
  if (static_cast<int64_t>(model.inputs.size()) != want_inputs ||
      static_cast<int64_t>(model.outputs.size()) != want_outputs) {
    Refuse(
        "{} layers with {} cache tensors each need {} inputs and {} outputs, the model has {} "
        "and {}",
        s->layers, cache_tensors, want_inputs, want_outputs, model.inputs.size(),
        model.outputs.size());
  }
  s->inputs = model.inputs;
  s->outputs = model.outputs;

  s->mask_input = omni ? 1 : 2;
  const zrDNNTensorProperties& mask = model.inputs[s->mask_input];
  const uint32_t mask_dims = omni ? 4 : 2;
  if (mask.valid_shape_num != mask_dims) {
    Refuse("input {} ('{}'), the attention mask, must have {} dimensions", s->mask_input, mask.name,
           mask_dims);
  }
  // The mask's last two dimensions give Q, the rows of this run, and C, the key window.
  s->rows = mask.valid_shape[mask_dims - 2];
  s->window = mask.valid_shape[mask_dims - 1];
  if (s->rows > s->window) {
    Refuse(
        "the attention mask has {} rows but only {} columns: a run attends over its own rows "
        "and the cache before them",
        s->rows, s->window);
  }
  const int64_t q = s->rows, c = s->window, e = s->hidden, h = s->kv_heads, d = s->head_dim;

  if (omni) {
    CheckTensor("input", 0, model.inputs[0], {1, q, e}, false);
    CheckTensor("input", 1, mask, {1, 1, q, c}, false);
    s->cos_input = 2;
    s->sin_input = 3;
    CheckTensor("input", 2, model.inputs[2], {1, 1, q, d}, false);
    CheckTensor("input", 3, model.inputs[3], {1, 1, q, d}, false);
  } else {
    if (s->ids_input) {
      CheckTensor("input", 0, model.inputs[0], {1, q}, true);
    } else {
      CheckTensor("input", 0, model.inputs[0], {1, q, e}, false);
    }
    s->positions_input = 1;
    CheckTensor("input", 1, model.inputs[1], {1, q}, true);
    CheckTensor("input", 2, mask, {q, c}, false);
  }

  const std::vector<int64_t> cache_shape =
      omni ? std::vector<int64_t>{1, c, h, d} : std::vector<int64_t>{c, h, d};
  const std::vector<int64_t> new_shape =
      omni ? std::vector<int64_t>{1, q, h, d} : std::vector<int64_t>{q, h, d};
  const auto layers = static_cast<int32_t>(s->layers);
  for (int32_t i = 0; i < layers; ++i) {
    // Key of layer i, (the auxiliary tensor,) then all values; outputs in the same order.
    const int32_t k_in = cache_tensors == 3 ? lead + 2 * i : lead + i;
    const int32_t v_in = lead + static_cast<int32_t>(cache_tensors - 1) * layers + i;
    s->k_cache_input.push_back(k_in);
    s->v_cache_input.push_back(v_in);
    // Outputs mirror the inputs shifted by lead - 1, because output 0 is the logits: with lead 3,
    // input 3 maps to output 1.
    s->k_output.push_back(k_in - lead + 1);
    s->v_output.push_back(v_in - lead + 1);
    CheckTensor("input", k_in, model.inputs[k_in], cache_shape, false);
    CheckTensor("input", v_in, model.inputs[v_in], cache_shape, false);
    CheckTensor("output", k_in - lead + 1, model.outputs[k_in - lead + 1], new_shape, false);
    CheckTensor("output", v_in - lead + 1, model.outputs[v_in - lead + 1], new_shape, false);
  }

  const zrDNNTensorProperties& logits = model.outputs[0];
  CheckTensor("output", 0, logits, {1, q, s->vocab}, false);
  // The row stride the engine derives from the aligned size (its GetLogitsOffset): padding may
  // follow every row. The reader has checked that the aligned size holds the shape, so the stride
  // holds the vocabulary.
  s->logits_stride =
      static_cast<int64_t>(logits.aligned_size / pack::ElementSize(logits.data_type)) / q;
}

void ParseWeights(const ModelDesc& model, const json& params, DecoderConfig* s) {
  const WeightTable weights(model);
  // Only the qkv and output biases come from params; ffn stays false, so gate, up and down are
  // read without bias.
  const kinds::BlockBiases biases{FlagParam(params, fmtd::kQkvBias),
                                  FlagParam(params, fmtd::kOutputBias)};
  const int64_t e = s->hidden;
  // Every decoder layout runs RMSNorm with SwiGLU.
  s->block = {{s->rows, s->window, s->heads, s->kv_heads, s->head_dim},
              e,
              s->ffn,
              kinds::NormKind::kRms,
              s->norm_eps,
              kinds::FeedForward::kSwiGlu};
  for (int64_t i = 0; i < s->layers; ++i) {
    s->layer.push_back(kinds::ReadBlockWeights(weights, i, s->block, biases));
  }
  s->output_norm =
      kinds::ReadNorm(weights, fmtd::kOutputNorm, e, kinds::NormKind::kRms, s->norm_eps);

  const bool tied = FlagParam(params, fmtd::kTiedEmbeddings);
  // Tied: the output matrix is the token embedding table itself, vocab rows of E.
  s->output = weights.Panels(tied ? fmtd::kTokenEmbd : fmtd::kOutput, s->vocab, e, false);
  // Embedding input needs no table.
  if (!s->ids_input) return;
  Embedding& table = s->embedding;
  table.hidden = e;
  // A tied table reads its rows out of the output panels, sharing their data, type and int8
  // scales.
  if (tied) {
    table.data = s->output.panels.data;
    table.type = s->output.panels.type;
    table.scale = s->output.scale;
    table.in_panels = true;
    return;
  }
  const WeightView& w = weights.Get(fmtd::kTokenEmbd);
  const std::vector<uint64_t> shape = {static_cast<uint64_t>(s->vocab), static_cast<uint64_t>(e)};
  // An untied table must be stored as plain rows of [vocab, E].
  if (w.shape != shape) {
    Refuse("weight '{}' must be rows of shape [{}], has [{}]", w.name, fmt::join(shape, ", "),
           fmt::join(w.shape, ", "));
  }
  table.data = w.data;
  table.type = WeightTable::MatrixType(w);
  // An int8 table has one scale per vocabulary row.
  if (table.type == kernels::kWeightI8) {
    table.scale = weights.Vector(std::string(fmtd::kTokenEmbd) + fmtd::kScaleSuffix, s->vocab);
  }
}

}  // namespace

std::unique_ptr<DecoderConfig> ParseDecoderConfig(const ModelDesc& model, std::string* error) {
  auto config = std::make_unique<DecoderConfig>();
  config->model = model.name;
  return kinds::ParseOrRefuse(
      std::move(config),
      [&model](DecoderConfig* c) {
        ParseParams(model.params, c);
        // cache_tensors defaults to 2 when absent; 3 is accepted only outside omni_text.
        const auto cache_tensors = model.params.contains(fmtd::kCacheTensors)
                                       ? PositiveParam(model.params, fmtd::kCacheTensors)
                                       : 2;
        if (cache_tensors != 2 && (cache_tensors != 3 || c->layout == Layout::kOmniText)) {
          Refuse("params.cache_tensors must be 2{}, got {}",
                 c->layout == Layout::kOmniText ? "" : " or 3", cache_tensors);
        }
        ParseTensors(model, cache_tensors, c);
        ParseWeights(model, model.params, c);
      },
      error);
}

}  // namespace zr::host::decoder
