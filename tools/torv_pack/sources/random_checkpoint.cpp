#include "sources/random_checkpoint.h"

#include <cmath>

#include "dnn/decoder_format.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string tail(suffix);
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class RandomCheckpoint final : public DecoderCheckpoint {
 public:
  RandomCheckpoint(const DecoderShape& shape, uint64_t seed) : shape_(shape), seed_(seed) {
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
    if (dims.cols == 1 && !EndsWith(name, fmtd::kBiasSuffix)) {
      center = 1.0f;  // a norm
      spread = 0.2f;
    } else if (dims.cols == 1) {
      spread = 0.1f;  // a bias
    } else if (name == fmtd::kTokenEmbd || name == fmtd::kOutput) {
      spread = std::sqrt(3.0f) * 2.0f / std::sqrt(static_cast<float>(dims.cols));
    } else {
      spread = std::sqrt(3.0f / static_cast<float>(dims.cols));
    }
    const uint64_t tensor = seed_ ^ Fnv1a(name);
    for (int64_t r = 0; r < count; ++r) {
      uint64_t state = tensor + static_cast<uint64_t>(row0 + r) * 0xd1b54a32d192ed03ull;
      for (int64_t c = 0; c < dims.cols; ++c) {
        const float unit = static_cast<float>(SplitMix(state) >> 40) * 0x1.0p-24f;  // [0, 1)
        out[r * dims.cols + c] = center + spread * (2.0f * unit - 1.0f);
      }
    }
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
