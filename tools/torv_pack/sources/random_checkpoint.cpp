/*
 * Serves random weights as a DecoderCheckpoint. ReadRows checks the requested rows against the
 * shape, picks a center and spread from the tensor's role, and fills the rows through RandomRows.
 * Each row therefore depends only on seed, name and row index.
 */
#include "sources/random_checkpoint.h"

#include <cmath>

#include "dnn/decoder_format.h"
#include "sources/random_rows.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string tail(suffix);
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class RandomCheckpoint final : public DecoderCheckpoint {
 public:
  RandomCheckpoint(const DecoderShape& shape, uint64_t seed) : shape_(shape), seed_(seed) {
    // Replaces whatever architecture the given shape named.
    shape_.architecture = "random";
  }

  const DecoderShape& Shape() const override { return shape_; }

  bool ReadRows(const std::string& name, int64_t row0, int64_t count, float* out,
                std::string* error) const override {
    const Dims dims = WeightDims(shape_, name);
    if (!RowsExist(shape_, name, row0, count, dims.rows > 0, error)) return false;
    // Values are uniform in [center - spread, center + spread].
    float center = 0.0f;
    float spread;
    // A one-column tensor without the bias suffix is treated as a norm, so its values fall in
    // [0.8, 1.2].
    if (dims.cols == 1 && !EndsWith(name, fmtd::kBiasSuffix)) {
      center = 1.0f;  // a norm
      spread = 0.2f;
    } else if (dims.cols == 1) {
      spread = 0.1f;  // a bias
    } else if (name == fmtd::kTokenEmbd || name == fmtd::kOutput) {
      // Twice the matrix spread, e.g. cols = 768 gives 2 * sqrt(3) / 27.7 ≈ 0.125, against 0.0625
      // below.
      spread = std::sqrt(3.0f) * 2.0f / std::sqrt(static_cast<float>(dims.cols));
    } else {
      // Uniform on [-a, a] has variance a²/3, so a = sqrt(3 / cols) gives variance 1/cols.
      spread = std::sqrt(3.0f / static_cast<float>(dims.cols));
    }
    RandomRows(seed_, name, row0, count, dims.cols, center, spread, out);
    return true;
  }

 private:
  DecoderShape shape_;
  const uint64_t seed_;
};

}  // namespace

std::unique_ptr<DecoderCheckpoint> MakeRandomCheckpoint(const DecoderShape& shape, uint64_t seed) {
  return std::make_unique<RandomCheckpoint>(shape, seed);
}

}  // namespace torv::pack
