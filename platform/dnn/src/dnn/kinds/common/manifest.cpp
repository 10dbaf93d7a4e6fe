/*
 * Checks a model's manifest params, I/O tensors and weights, throwing a Refusal whose message
 * names the key, tensor or weight and what it holds instead. The param readers return the value,
 * or a fallback when an optional key is absent. WeightTable indexes the model's weights by name
 * once at construction. Get, Vector, Rows and Panels then look a weight up, refuse it when it is
 * missing or has the wrong type or shape, and hand out a pointer into its data.
 */
#include "dnn/kinds/common/manifest.h"

#include <fmt/ranges.h>

#include <cmath>

#include "dnn/pack_format.h"
#include "dnn/transformer_format.h"

namespace zr::host::kinds {

using nlohmann::json;

// Panels checks packed weights against shapes built from kernels::kPanel, so the pack format's
// panel width must match it.
static_assert(pack::transformer::kPanel == kernels::kPanel,
              "the pack's panels are the kernels' panels");

int64_t PositiveParam(const json& params, const char* key) {
  const auto it = params.find(key);
  // A missing key is refused too, and the message prints "nothing" because there is no value to
  // dump. The bounds are inclusive: 0 and kMaxDim + 1 both fail.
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
  // Zero, negatives, NaN and infinities are refused; integers pass, read as doubles.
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
  // Real-valued tensors are read through scales[0]; the negated comparison also refuses a NaN
  // scale.
  if (!integer && !(props.scales[0] > 0)) {
    Refuse("{} {} ('{}') needs a positive quantisation scale, has {}", role, index, props.name,
           props.scales[0]);
  }
}

WeightTable::WeightTable(const ModelDesc& model) {
  // On duplicate names, emplace keeps the first weight listed.
  for (const WeightView* w : model.weights) by_name_.emplace(w->name, w);
}

const WeightView* WeightTable::Find(const std::string& name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// Get refuses a missing weight, where Find returns null for it.
const WeightView& WeightTable::Get(const std::string& name) const {
  const WeightView* w = Find(name);
  if (w == nullptr) Refuse("weight '{}' is missing", name);
  return *w;
}

const float* WeightTable::Vector(const std::string& name, int64_t n) const {
  const WeightView& w = Get(name);
  if (w.data_type != pack::kFloat32 || w.shape != std::vector<uint64_t>{static_cast<uint64_t>(n)}) {
    Refuse("weight '{}' must be float32 of shape [{}], is type {} of shape [{}]", name, n,
           w.data_type, fmt::join(w.shape, ", "));
  }
  return reinterpret_cast<const float*>(w.data);
}

const float* WeightTable::Rows(const std::string& name, int64_t rows, int64_t cols) const {
  const WeightView& w = Get(name);
  const std::vector<uint64_t> shape = {static_cast<uint64_t>(rows), static_cast<uint64_t>(cols)};
  if (w.data_type != pack::kFloat32 || w.shape != shape) {
    Refuse("weight '{}' must be float32 of shape [{}], is type {} of shape [{}]", name,
           fmt::join(shape, ", "), w.data_type, fmt::join(w.shape, ", "));
  }
  return reinterpret_cast<const float*>(w.data);
}

Matrix WeightTable::Panels(const std::string& name, int64_t n, int64_t k, bool bias) const {
  const WeightView& w = Get(name);
  // Output features round up to whole panels: n = kPanel + 1 needs 2 panels, and the second holds
  // one live column.
  const uint64_t panels = static_cast<uint64_t>((n + kernels::kPanel - 1) / kernels::kPanel);
  const std::vector<uint64_t> shape = {panels, static_cast<uint64_t>(k),
                                       static_cast<uint64_t>(kernels::kPanel)};
  if (w.shape != shape) {
    Refuse("weight '{}' must be panels of shape [{}] for {} x {}, has [{}]", name,
           fmt::join(shape, ", "), n, k, fmt::join(w.shape, ", "));
  }
  Matrix m;
  // Panels lie k * kPanel elements apart and each panel row is kPanel wide. MatrixType refuses any
  // element type other than the three matrix types.
  m.panels = {w.data, MatrixType(w), k * kernels::kPanel, kernels::kPanel};
  m.n = n;
  m.k = k;
  // Only int8 matrices carry per-output scales, found under the weight name plus the scale suffix.
  if (w.data_type == kernels::kWeightI8)
    m.scale = Vector(name + pack::transformer::kScaleSuffix, n);
  if (bias) m.bias = Vector(name + pack::transformer::kBiasSuffix, n);
  return m;
}

int32_t WeightTable::MatrixType(const WeightView& w) {
  if (w.data_type != kernels::kWeightF32 && w.data_type != kernels::kWeightF16 &&
      w.data_type != kernels::kWeightI8) {
    Refuse("weight '{}' has element type {}; matrices are float32 (7), float16 (4) or int8 (2)",
           w.name, w.data_type);
  }
  return w.data_type;
}

}  // namespace zr::host::kinds
