// Small model packs for tests, written with the pack writer, in scratch directories.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "support/temp_dir.h"

namespace torv::testing {

inline zr::pack::ModelEntry Model(std::string name, std::string kind) {
  zr::pack::ModelEntry model;
  model.name = std::move(name);
  model.kind = std::move(kind);
  return model;
}

// data_type defaults to 7, the same code WritePack gives its float32 weights.
inline zr::pack::TensorEntry Tensor(std::string name, std::vector<uint32_t> shape,
                                    int32_t data_type = 7) {
  zr::pack::TensorEntry tensor;
  tensor.name = std::move(name);
  tensor.data_type = data_type;
  tensor.shape = std::move(shape);
  return tensor;
}

// Tensors t0..t(n-1) of the given shape.
inline std::vector<zr::pack::TensorEntry> Tensors(const std::string& prefix, int n,
                                                  std::vector<uint32_t> shape) {
  std::vector<zr::pack::TensorEntry> tensors;
  // Every tensor gets its own copy of the same shape, and the names are the prefix plus an index:
  // prefix "t" with n 3 gives t0, t1 and t2.
  for (int i = 0; i < n; ++i) tensors.push_back(Tensor(prefix + std::to_string(i), shape));
  return tensors;
}

struct FloatWeight {
  std::string name;
  std::vector<float> values;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes a pack of the models and float32 weights (shape: their length), failing the test on a
// refusal.
inline void WritePack(const std::string& path, const std::vector<zr::pack::ModelEntry>& models,
                      const std::vector<FloatWeight>& weights = {}) {
  zr::pack::PackWriter writer;
  std::string error;
  for (const FloatWeight& weight : weights) {
    // Each weight is one-dimensional, with a shape of its value count and a size of four bytes per
    // value, so 6 floats give shape {6} and 24 bytes.
    ASSERT_TRUE(writer.AddWeight({weight.name, 7, {weight.values.size()}}, weight.values.data(),
                                 weight.values.size() * sizeof(float), &error))
        << error;
  }
  for (const zr::pack::ModelEntry& model : models) {
    ASSERT_TRUE(writer.AddModel(model, &error)) << error;
  }
  std::vector<uint8_t> bytes;
  // ASSERT_TRUE returns from WritePack when a call is refused, so a refused weight, model or write
  // leaves nothing written at path.
  ASSERT_TRUE(writer.Write(zr::pack::AppendTo(&bytes), &error)) << error;
  WriteBytes(path, bytes);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields no bytes, because the stream reads nothing.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The bytes of the named weight in a pack file.
inline std::vector<uint8_t> PackWeight(const std::vector<uint8_t>& pack, const std::string& name) {
  // Reads a 64-bit header field at any byte offset through memcpy, so the offset need not be
  // aligned.
  auto u64 = [&pack](uint64_t at) {
    uint64_t value = 0;
    std::memcpy(&value, pack.data() + at, sizeof(value));
    return value;
  };
  const uint64_t manifest_at = u64(zr::pack::kManifestOffsetOffset);
  const auto* text = reinterpret_cast<const char*>(pack.data() + manifest_at);
  const nlohmann::json manifest =
      nlohmann::json::parse(text, text + u64(zr::pack::kManifestSizeOffset));
  for (const nlohmann::json& weight : manifest["weights"]) {
    if (weight["name"] != name) continue;
    // A weight's offset counts from the start of the blob. With the blob at 4096 and a weight at
    // offset 64 of size 24, the weight's bytes are 4160 to 4183.
    const auto* at =
        pack.data() + u64(zr::pack::kBlobOffsetOffset) + weight["offset"].get<uint64_t>();
    return std::vector<uint8_t>(at, at + weight["size"].get<uint64_t>());
  }
  // The failure is recorded without stopping the test, and the caller gets an empty vector.
  ADD_FAILURE() << "the pack has no weight " << name;
  return {};
}

}  // namespace torv::testing
