/*
 * Turns each weight request into a WeightPlan entry whose reader makes values from the seed and
 * the weight's name when the writer calls it. Matrix gets unit-gain init from its input count,
 * Norm gets a gain near one and a small bias, and Layer chains these in a fixed pre-norm order, so
 * repeated calls build the pack order.
 */
#include "targets/random_encoder_weights.h"

#include <cmath>

#include "dnn/transformer_format.h"
#include "sources/random_rows.h"

namespace torv::pack {

namespace fmtt = zr::pack::transformer;

RowReader RandomEncoderWeights::Random(const std::string& name, int64_t cols, float center,
                                       float spread) const {
  // Copying the seed into a local lets the closure capture a plain value rather than a pointer to
  // this object.
  const uint64_t seed = seed_;
  // The reader ignores its error argument and reports success on every call.
  return [=](int64_t row0, int64_t count, float* out, std::string*) {
    RandomRows(seed, name, row0, count, cols, center, spread, out);
    return true;
  };
}

void RandomEncoderWeights::Vector(const std::string& name, int64_t n, float center, float spread) {
  plan_->Vector(name, n, Random(name, 1, center, spread));
}

void RandomEncoderWeights::Floats(const std::string& name, int64_t rows, int64_t cols,
                                  float spread) {
  plan_->Floats(name, {static_cast<uint64_t>(rows), static_cast<uint64_t>(cols)}, {rows, cols},
                Random(name, cols, 0.0f, spread));
}

void RandomEncoderWeights::Matrix(const std::string& name, int64_t rows, int64_t cols, bool bias) {
  // A uniform value on [-a, a] has variance a² / 3, so a = sqrt(3 / cols) gives variance 1 / cols;
  // with 256 inputs, a ≈ 0.108.
  const float spread = std::sqrt(3.0f / static_cast<float>(cols));
  plan_->Matrix(name, {rows, cols}, matrix_type_, true, Random(name, cols, 0.0f, spread));
  if (bias) Vector(name + fmtt::kBiasSuffix, rows, 0.0f, 0.1f);
}

void RandomEncoderWeights::Norm(const std::string& name, int64_t n) {
  // The gain is uniform in [0.8, 1.2] and the bias in [-0.1, 0.1].
  Vector(name, n, 1.0f, 0.2f);
  Vector(name + fmtt::kBiasSuffix, n, 0.0f, 0.1f);
}

void RandomEncoderWeights::Layer(int64_t i, int64_t width, int64_t ffn) {
  Norm(fmtt::LayerWeight(i, fmtt::kAttnNorm), width);
  // Q, K, V and the output projection are each width × width with a bias, in this order.
  for (const char* role : {fmtt::kAttnQ, fmtt::kAttnK, fmtt::kAttnV, fmtt::kAttnOutput}) {
    Matrix(fmtt::LayerWeight(i, role), width, width);
  }
  Norm(fmtt::LayerWeight(i, fmtt::kFfnNorm), width);
  Matrix(fmtt::LayerWeight(i, fmtt::kFfnUp), ffn, width);
  Matrix(fmtt::LayerWeight(i, fmtt::kFfnDown), width, ffn);
}

}  // namespace torv::pack
