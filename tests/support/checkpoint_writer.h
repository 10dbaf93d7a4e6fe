// Small checkpoints written by tests: safetensors files (F32, F16 or BF16 tensors, and I8 for
// refusals) with a config.json, so that the importers meet the real format.
#pragma once

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace torv::testing {

struct CheckpointTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;  // the values the stored dtype holds exactly
};

// Random values of a shape, uniform in center +- spread, rounded to what `dtype` stores so that
// the file holds them exactly.
inline CheckpointTensor RandomTensor(std::vector<int64_t> shape, const std::string& dtype,
                                     std::mt19937* rng, float spread, float center = 0.0f) {
  CheckpointTensor t;
  t.shape = std::move(shape);
  int64_t n = 1;
  for (const int64_t d : t.shape) n *= d;
  std::uniform_real_distribution<float> value(-spread, spread);
  for (int64_t i = 0; i < n; ++i) {
    float v = center + value(*rng);
    if (dtype == "F16") v = static_cast<float>(Eigen::half(v));
    if (dtype == "BF16") v = static_cast<float>(Eigen::bfloat16(v));
    t.values.push_back(v);
  }
  return t;
}

inline void WriteSafetensors(const std::string& path,
                             const std::map<std::string, CheckpointTensor>& tensors,
                             const std::string& dtype) {
  nlohmann::json header = nlohmann::json::object();
  std::vector<uint8_t> data;
  for (const auto& [name, t] : tensors) {
    const size_t begin = data.size();
    for (const float v : t.values) {
      if (dtype == "I8") {
        data.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
      } else if (dtype == "F32") {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        data.insert(data.end(), b, b + 4);
      } else {
        const uint16_t bits = dtype == "F16"
                                  ? Eigen::numext::bit_cast<uint16_t>(Eigen::half(v))
                                  : Eigen::numext::bit_cast<uint16_t>(Eigen::bfloat16(v));
        data.push_back(static_cast<uint8_t>(bits & 0xff));
        data.push_back(static_cast<uint8_t>(bits >> 8));
      }
    }
    header[name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  header["__metadata__"] = {{"format", "pt"}};
  const std::string text = header.dump();
  const uint64_t length = text.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void WriteJson(const std::string& path, const nlohmann::json& value) {
  std::ofstream(path) << value.dump(2);
}

}  // namespace torv::testing
