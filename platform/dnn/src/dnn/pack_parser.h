// Reads a mapped pack: checks the header, parses and validates the manifest, and describes every
// model and weight without copying any weight bytes.
//
// Every rule of docs/pack-format.md is checked here; the first violation ends the parse with
// ZR_ERR_BAD_PACK and a message naming the field and the value that broke it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/pack_file.h"
#include "dnn/zr_runtime.h"

namespace zr::host {

// One weight as stored: its bytes stay in the mapping.
struct WeightView {
  std::string name;
  int32_t data_type = 0;
  std::vector<uint64_t> shape;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

struct ModelDesc {
  std::string name;
  std::string kind;
  nlohmann::json params;  // the kind's hyperparameters, an object
  std::vector<zrDNNTensorProperties> inputs;
  std::vector<zrDNNTensorProperties> outputs;
  std::vector<const WeightView*> weights;  // in the model's order; owned by the PackContents
};

struct PackContents {
  std::shared_ptr<const MappedFile> file;  // keeps every WeightView's bytes mapped
  std::vector<WeightView> weights;
  std::vector<ModelDesc> models;
};

// Fills *out from the mapped file; returns ZR_OK or ZR_ERR_BAD_PACK with *error set.
int32_t ParsePack(std::shared_ptr<const MappedFile> file, PackContents* out, std::string* error);

// Number of elements of a valid shape.
uint64_t ElementCount(const zrDNNTensorProperties& props);

}  // namespace zr::host
