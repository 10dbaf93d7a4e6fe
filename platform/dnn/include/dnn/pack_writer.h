// Writes model packs (docs/pack-format.md): models with their kind, hyperparameters and tensor
// records, and weights streamed into a 64-byte aligned blob. Used by torv-pack and by tests.
//
// Threads: a writer is used by one thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnn/pack_format.h"

namespace zr::pack {

struct TensorEntry {
  std::string name;
  int32_t data_type = kFloat32;
  std::vector<uint32_t> shape;
  uint64_t aligned_size = 0;         // 0: the shape's bytes rounded up to 64
  std::vector<float> scales;         // empty: one scale of 1
  std::vector<int32_t> zero_points;  // empty: zeros, as many as scales
};

struct ModelEntry {
  std::string name;
  std::string kind;
  nlohmann::json params = nlohmann::json::object();
  std::vector<TensorEntry> inputs;
  std::vector<TensorEntry> outputs;
  std::vector<std::string> weights;  // names of weights added to the writer
};

struct WeightEntry {
  std::string name;
  int32_t data_type = kFloat32;
  std::vector<uint64_t> shape;
};

// Fills exactly `size` bytes of one weight when the pack is written; false fails the write.
using WeightSource = std::function<bool(uint8_t* data, uint64_t size)>;

// Takes the next `size` bytes of the pack; false with *error set fails the write.
using ByteSink = std::function<bool(const uint8_t* data, uint64_t size, std::string* error)>;

// A sink that appends to *bytes, for packs small enough to hold in memory (tests, fuzz seeds).
ByteSink AppendTo(std::vector<uint8_t>* bytes);

class PackWriter {
 public:
  // Each returns false with *error set when the entry is inconsistent; nothing is added then.
  bool AddModel(ModelEntry model, std::string* error);
  bool AddWeight(WeightEntry weight, WeightSource source, std::string* error);
  bool AddWeight(WeightEntry weight, const void* data, uint64_t size, std::string* error);

  // Streams the pack into sink, front to back, one weight in memory at a time; false with
  // *error set when the pack is incomplete or a weight's source or the sink fails.
  bool Write(const ByteSink& sink, std::string* error) const;

  // The manifest that Write stores, for inspection.
  std::string Manifest() const;

 private:
  struct Weight {
    WeightEntry entry;
    uint64_t size;
    uint64_t offset;  // in the blob
    WeightSource source;
  };

  std::vector<ModelEntry> models_;
  std::vector<Weight> weights_;
  uint64_t blob_size_ = 0;
};

// A pack image from a manifest text and a blob, checked for nothing: for tests and fuzz seeds
// that need packs a PackWriter refuses to make.
std::vector<uint8_t> EncodePack(const std::string& manifest, const std::vector<uint8_t>& blob);

}  // namespace zr::pack
