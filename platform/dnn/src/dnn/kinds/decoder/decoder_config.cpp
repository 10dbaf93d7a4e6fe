#include "dnn/kinds/decoder/decoder_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "dnn/decoder_format.h"
#include "dnn/pack_format.h"

namespace zr::host::decoder {
namespace {

namespace fmtd = zr::pack::decoder;
using nlohmann::json;

static_assert(fmtd::kPanel == kernels::kPanel, "the pack's panels are the kernels' panels");

// Thrown by the checks below, turned into a refusal by ParseDecoderConfig; never leaves it.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename... Args>
[[noreturn]] void Refuse(fmt::format_string<Args...> format, Args&&... args) {
  throw Refusal(fmt::format(format, std::forward<Args>(args)...));
}

// Dimensions beyond this are refused: a real decoder is far below, and products of them stay far
// from overflowing 64 bits.
constexpr int64_t kMaxDim = int64_t{1} << 24;

int64_t PositiveParam(const json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer() || it->get<int64_t>() < 1 ||
      it->get<int64_t>() > kMaxDim) {
    Refuse("params.{} must be an integer from 1 to {}, got {}", key, kMaxDim,
           it == params.end() ? "nothing" : it->dump());
  }
  return it->get<int64_t>();
}

double NumberParam(const json& params, const char* key, double fallback) {
  const auto it = params.find(key);
  if (it == params.end()) return fallback;
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
    Refuse("params.{} must be a positive number, got {}", key, it->dump());
  }
  return it->get<double>();
}

bool FlagParam(const json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end()) return false;
  if (!it->is_boolean()) Refuse("params.{} must be true or false, got {}", key, it->dump());
  return it->get<bool>();
}

std::string StringParam(const json& params, const char* key, const char* fallback) {
  const auto it = params.find(key);
  if (it == params.end()) return fallback;
  if (!it->is_string()) Refuse("params.{} must be a string, got {}", key, it->dump());
  return it->get<std::string>();
}

std::vector<int64_t> ShapeOf(const zrDNNTensorProperties& props) {
  return std::vector<int64_t>(props.valid_shape, props.valid_shape + props.valid_shape_num);
}

void CheckTensor(const char* role, int32_t index, const zrDNNTensorProperties& props,
                 const std::vector<int64_t>& shape, bool integer) {
  if (ShapeOf(props) != shape) {
    Refuse("{} {} ('{}') must have shape [{}], has [{}]", role, index, props.name,
           fmt::join(shape, ", "), fmt::join(ShapeOf(props), ", "));
  }
  if (integer && !pack::IsIntegerType(props.data_type)) {
    Refuse("{} {} ('{}') must hold integers, has element type {}", role, index, props.name,
           props.data_type);
  }
  if (!integer && !(props.scales[0] > 0)) {
    Refuse("{} {} ('{}') needs a positive quantisation scale, has {}", role, index, props.name,
           props.scales[0]);
  }
}

class WeightTable {
 public:
  explicit WeightTable(const ModelDesc& model) {
    for (const WeightView* w : model.weights) by_name_.emplace(w->name, w);
  }

  const WeightView* Find(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  const WeightView& Get(const std::string& name) const {
    const WeightView* w = Find(name);
    if (w == nullptr) Refuse("weight '{}' is missing", name);
    return *w;
  }

  // A float32 vector of n values.
  const float* Vector(const std::string& name, int64_t n) const {
    const WeightView& w = Get(name);
    if (w.data_type != 7 || w.shape != std::vector<uint64_t>{static_cast<uint64_t>(n)}) {
      Refuse("weight '{}' must be float32 of shape [{}], is type {} of shape [{}]", name, n,
             w.data_type, fmt::join(w.shape, ", "));
    }
    return reinterpret_cast<const float*>(w.data);
  }

  Matrix Panels(const std::string& name, int64_t n, int64_t k, bool bias) const {
    const WeightView& w = Get(name);
    const uint64_t panels = static_cast<uint64_t>((n + kernels::kPanel - 1) / kernels::kPanel);
    const std::vector<uint64_t> shape = {panels, static_cast<uint64_t>(k),
                                         static_cast<uint64_t>(kernels::kPanel)};
    if (w.shape != shape) {
      Refuse("weight '{}' must be panels of shape [{}] for {} x {}, has [{}]", name,
             fmt::join(shape, ", "), n, k, fmt::join(w.shape, ", "));
    }
    Matrix m;
    m.panels = {w.data, WeightType(w), k * kernels::kPanel, kernels::kPanel};
    m.n = n;
    m.k = k;
    if (w.data_type == kernels::kWeightI8) m.scale = Vector(name + fmtd::kScaleSuffix, n);
    if (bias) m.bias = Vector(name + fmtd::kBiasSuffix, n);
    return m;
  }

  static int32_t WeightType(const WeightView& w) {
    if (w.data_type != kernels::kWeightF32 && w.data_type != kernels::kWeightF16 &&
        w.data_type != kernels::kWeightI8) {
      Refuse("weight '{}' has element type {}; matrices are float32 (7), float16 (4) or int8 (2)",
             w.name, w.data_type);
    }
    return w.data_type;
  }

 private:
  std::unordered_map<std::string, const WeightView*> by_name_;
};

void ParseParams(const json& params, DecoderConfig* s) {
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
  if (s->heads % s->kv_heads != 0) {
    Refuse("params.num_heads ({}) must be a multiple of params.num_kv_heads ({})", s->heads,
           s->kv_heads);
  }
  if (s->head_dim % 2 != 0)
    Refuse("params.head_dim ({}) must be even for rotary positions", s->head_dim);
  s->norm_eps = static_cast<float>(NumberParam(params, fmtd::kNormEps, 1e-6));
  s->rope_theta = NumberParam(params, fmtd::kRopeTheta, 10000.0);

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
  const int32_t lead = omni ? 4 : 3;
  const int64_t want_inputs = lead + cache_tensors * s->layers;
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
  const bool qkv_bias = FlagParam(params, fmtd::kQkvBias);
  const bool o_bias = FlagParam(params, fmtd::kOutputBias);
  const int64_t e = s->hidden, qd = s->heads * s->head_dim, kvd = s->kv_heads * s->head_dim;
  for (int64_t i = 0; i < s->layers; ++i) {
    Layer l;
    auto name = [i](const char* role) { return fmtd::LayerWeight(i, role); };
    l.attn_norm = weights.Vector(name(fmtd::kAttnNorm), e);
    l.q = weights.Panels(name(fmtd::kAttnQ), qd, e, qkv_bias);
    l.k = weights.Panels(name(fmtd::kAttnK), kvd, e, qkv_bias);
    l.v = weights.Panels(name(fmtd::kAttnV), kvd, e, qkv_bias);
    l.o = weights.Panels(name(fmtd::kAttnOutput), e, qd, o_bias);
    l.ffn_norm = weights.Vector(name(fmtd::kFfnNorm), e);
    l.gate = weights.Panels(name(fmtd::kFfnGate), s->ffn, e, false);
    l.up = weights.Panels(name(fmtd::kFfnUp), s->ffn, e, false);
    l.down = weights.Panels(name(fmtd::kFfnDown), e, s->ffn, false);
    s->layer.push_back(l);
  }
  s->output_norm = weights.Vector(fmtd::kOutputNorm, e);

  const bool tied = FlagParam(params, fmtd::kTiedEmbeddings);
  s->output = weights.Panels(tied ? fmtd::kTokenEmbd : fmtd::kOutput, s->vocab, e, false);
  if (!s->ids_input) return;
  Embedding& table = s->embedding;
  table.hidden = e;
  if (tied) {
    table.data = s->output.panels.data;
    table.type = s->output.panels.type;
    table.scale = s->output.scale;
    table.in_panels = true;
    return;
  }
  const WeightView& w = weights.Get(fmtd::kTokenEmbd);
  const std::vector<uint64_t> shape = {static_cast<uint64_t>(s->vocab), static_cast<uint64_t>(e)};
  if (w.shape != shape) {
    Refuse("weight '{}' must be rows of shape [{}], has [{}]", w.name, fmt::join(shape, ", "),
           fmt::join(w.shape, ", "));
  }
  table.data = w.data;
  table.type = WeightTable::WeightType(w);
  if (table.type == kernels::kWeightI8) {
    table.scale = weights.Vector(std::string(fmtd::kTokenEmbd) + fmtd::kScaleSuffix, s->vocab);
  }
}

}  // namespace

std::unique_ptr<DecoderConfig> ParseDecoderConfig(const ModelDesc& model, std::string* error) {
  auto config = std::make_unique<DecoderConfig>();
  config->model = model.name;
  try {
    ParseParams(model.params, config.get());
    const auto cache_tensors = model.params.contains(fmtd::kCacheTensors)
                                   ? PositiveParam(model.params, fmtd::kCacheTensors)
                                   : 2;
    if (cache_tensors != 2 && (cache_tensors != 3 || config->layout == Layout::kOmniText)) {
      Refuse("params.cache_tensors must be 2{}, got {}",
             config->layout == Layout::kOmniText ? "" : " or 3", cache_tensors);
    }
    ParseTensors(model, cache_tensors, config.get());
    ParseWeights(model, model.params, config.get());
  } catch (const Refusal& refusal) {
    *error = refusal.what();
    return nullptr;
  } catch (const json::exception& e) {
    *error = std::string("params: ") + e.what();
    return nullptr;
  }
  return config;
}

}  // namespace zr::host::decoder
