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

// The tensors of a small Llama checkpoint in F32 (hidden 16, 2 layers of 2 query heads and one
// key-value head, feed-forward 24), with `vocab` rows of embeddings and of the output head.
inline std::map<std::string, CheckpointTensor> LlamaTensors(int64_t vocab = 32) {
  std::mt19937 rng(1);
  std::map<std::string, CheckpointTensor> t;
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    t[name] = RandomTensor(std::move(shape), "F32", &rng, 0.1f);
  };
  add("model.embed_tokens.weight", {vocab, 16});
  add("lm_head.weight", {vocab, 16});
  add("model.norm.weight", {16});
  for (int i = 0; i < 2; ++i) {
    const std::string l = "model.layers." + std::to_string(i) + ".";
    add(l + "input_layernorm.weight", {16});
    add(l + "post_attention_layernorm.weight", {16});
    add(l + "self_attn.q_proj.weight", {16, 16});
    add(l + "self_attn.k_proj.weight", {8, 16});
    add(l + "self_attn.v_proj.weight", {8, 16});
    add(l + "self_attn.o_proj.weight", {16, 16});
    add(l + "mlp.gate_proj.weight", {24, 16});
    add(l + "mlp.up_proj.weight", {24, 16});
    add(l + "mlp.down_proj.weight", {16, 24});
  }
  return t;
}

// The config.json of LlamaTensors(vocab).
inline nlohmann::json LlamaConfig(int64_t vocab = 32) {
  return {{"architectures", {"LlamaForCausalLM"}},
          {"hidden_size", 16},
          {"num_hidden_layers", 2},
          {"num_attention_heads", 2},
          {"num_key_value_heads", 1},
          {"intermediate_size", 24},
          {"vocab_size", vocab},
          {"rms_norm_eps", 1e-5}};
}

}  // namespace torv::testing
