// Random weights of an encoder that keep the network well-behaved whatever its depth: matrices
// of unit gain (uniform values of variance 1 / inputs) with small biases, LayerNorms near one
// with small biases, and pre-norm layers of those (transformer_format.h names). The vision and
// audio targets plan their weights with it.
//
// Threads: one thread at a time, like the plan it fills.
#pragma once

#include <cstdint>
#include <string>

#include "targets/weight_plan.h"

namespace torv::pack {

class RandomEncoderWeights {
 public:
  RandomEncoderWeights(uint64_t seed, int32_t matrix_type, WeightPlan* plan)
      : seed_(seed), matrix_type_(matrix_type), plan_(plan) {}

  // n values uniform in [center - spread, center + spread].
  void Vector(const std::string& name, int64_t n, float center, float spread);
  // rows x cols of uniform values around 0, as float32 rows.
  void Floats(const std::string& name, int64_t rows, int64_t cols, float spread);
  // A matrix of `rows` output features by `cols` inputs in the matrix type, and its bias.
  void Matrix(const std::string& name, int64_t rows, int64_t cols, bool bias = true);
  // A LayerNorm of n values and its bias.
  void Norm(const std::string& name, int64_t n);
  // Layer i: LayerNorms, attention of width x width, a GELU feed-forward network of ffn.
  void Layer(int64_t i, int64_t width, int64_t ffn);

 private:
  RowReader Random(const std::string& name, int64_t cols, float center, float spread) const;

  uint64_t seed_;
  int32_t matrix_type_;
  WeightPlan* plan_;
};

}  // namespace torv::pack
