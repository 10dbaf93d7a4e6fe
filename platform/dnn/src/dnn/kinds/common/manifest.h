// Reading a model of some kind from its manifest entry with checks: hyperparameters, I/O tensor
// shapes and element types, and weights by name. Each check that fails throws a Refusal naming
// what does not fit; ParseOrRefuse turns it (or a JSON error) into the kind's refusal message, so
// that a kind's parse reads as the list of its requirements.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/pack_parser.h"
#include "dnn/transformer_format.h"

namespace zr::host::kinds {

// Thrown by the checks; ParseOrRefuse catches it, so it never leaves a kind's factory.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename... Args>
[[noreturn]] void Refuse(fmt::format_string<Args...> format, Args&&... args) {
  throw Refusal(fmt::format(format, std::forward<Args>(args)...));
}

// Runs parse(config.get()) and returns the config, or null with *error naming the first thing
// that does not fit.
template <typename Config, typename Parse>
std::unique_ptr<Config> ParseOrRefuse(std::unique_ptr<Config> config, Parse&& parse,
                                      std::string* error) {
  try {
    parse(config.get());
  } catch (const Refusal& refusal) {
    *error = refusal.what();
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("params: ") + e.what();
    return nullptr;
  }
  return config;
}

inline constexpr int64_t kMaxDim = pack::transformer::kMaxDimension;

// params.key, an integer from 1 to kMaxDim.
int64_t PositiveParam(const nlohmann::json& params, const char* key);
// params.key, a positive finite number, or fallback when absent.
double NumberParam(const nlohmann::json& params, const char* key, double fallback);
// params.key, true or false; false when absent.
bool FlagParam(const nlohmann::json& params, const char* key);
// params.key, a string, or fallback when absent.
std::string StringParam(const nlohmann::json& params, const char* key, const char* fallback);

std::vector<int64_t> ShapeOf(const zrDNNTensorProperties& props);

// Tensor `index` of a role ("input", "output") must have this shape and hold integers (ids,
// positions) or real values read with a positive quantisation scale.
void CheckTensor(const char* role, int32_t index, const zrDNNTensorProperties& props,
                 const std::vector<int64_t>& shape, bool integer);

// The weights a model lists, found by name and checked for type and shape.
class WeightTable {
 public:
  explicit WeightTable(const ModelDesc& model);

  const WeightView* Find(const std::string& name) const;
  const WeightView& Get(const std::string& name) const;

  // A float32 vector of n values.
  const float* Vector(const std::string& name, int64_t n) const;
  // A float32 array of rows x cols values.
  const float* Rows(const std::string& name, int64_t rows, int64_t cols) const;
  // The matrix of n output features by k inputs, as panels of a matrix type, with its scales
  // (int8) and its bias when `bias`.
  Matrix Panels(const std::string& name, int64_t n, int64_t k, bool bias) const;

  // The element type of a matrix: float32, float16 or int8.
  static int32_t MatrixType(const WeightView& w);

 private:
  std::unordered_map<std::string, const WeightView*> by_name_;
};

}  // namespace zr::host::kinds
