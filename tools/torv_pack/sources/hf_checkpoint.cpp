/*
 * Reads a Hugging Face decoder checkpoint. OpenHfCheckpoint parses config.json, and Configure
 * turns it into a DecoderShape. Bind opens every safetensors file, indexes their tensors by name
 * and binds each pack weight name to a source tensor plus a row mapping. ReadRows serves rows
 * through those bindings and translates row indices for InternLM2's packed query-key-value tensor.
 * The checkpoint owns the opened files, so tensor pointers taken while binding stay in use for
 * later reads.
 */
#include "sources/hf_checkpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "dnn/decoder_format.h"
#include "sources/safetensors.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;
using nlohmann::json;

enum class Arch { kQwen2, kLlama, kInternLM2 };

// How a pack row maps onto a row of the checkpoint tensor.
enum class RowMap { kSame, kPackedQuery, kPackedKey, kPackedValue };

// One source tensor may back several pack names: wqkv backs query, key and value, each with its
// own map.
struct Binding {
  const SafeTensor* tensor;
  RowMap map;
};

// Formats a shape as "[768, 896]" for error messages.
std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

class HfCheckpoint final : public DecoderCheckpoint {
 public:
  const DecoderShape& Shape() const override { return shape_; }

  bool ReadRows(const std::string& name, int64_t row0, int64_t count, float* out,
                std::string* error) const override {
    const auto it = bindings_.find(name);
    // An unbound name fails here with a message naming the rows, for example the output weight
    // when embeddings are tied.
    if (!RowsExist(shape_, name, row0, count, it != bindings_.end(), error)) return false;
    const Dims dims = WeightDims(shape_, name);
    // Reads row by row because a packed map sends consecutive pack rows to scattered source rows;
    // each row starts at element SourceRow × cols of the source tensor.
    for (int64_t r = 0; r < count; ++r) {
      ReadSafeFloats(*it->second.tensor, SourceRow(it->second.map, row0 + r) * dims.cols, dims.cols,
                     out + r * dims.cols);
    }
    return true;
  }

  // Reads config.json; false with *error on anything this builder cannot convert.
  bool Configure(const json& config, std::string* error);
  // Opens the safetensors files and binds every weight; false with *error on the first gap.
  bool Bind(const std::string& dir, std::string* error);

 private:
  // InternLM2 packs the heads of each key-value group as [queries of the group, key, value].
  int64_t SourceRow(RowMap map, int64_t row) const {
    if (map == RowMap::kSame) return row;
    const int64_t d = shape_.head_dim;
    const int64_t group = shape_.heads / shape_.kv_heads;
    const int64_t head = row / d;
    const int64_t within = row % d;
    if (map == RowMap::kPackedQuery) {
      // Example: 8 heads and 2 key-value heads give group 4. Query head 5 is slot 1 of group 1, so
      // it is source head 1×6+1 = 7 and its row w is 7d + w.
      return ((head / group) * (group + 2) + head % group) * d + within;
    }
    // Here head indexes a key-value head. With group 4, the key of key-value head 1 is source head
    // 1×6+4 = 10, and its value is head 11.
    return (head * (group + 2) + group + (map == RowMap::kPackedValue ? 1 : 0)) * d + within;
  }

  bool BindOne(const std::string& pack_name, const std::string& source_name, RowMap map,
               std::string* error);

  Arch arch_ = Arch::kQwen2;
  DecoderShape shape_;
  std::vector<std::unique_ptr<SafetensorsFile>> files_;
  std::unordered_map<std::string, const SafeTensor*> tensors_;
  std::unordered_map<std::string, Binding> bindings_;
};

bool HfCheckpoint::Configure(const json& c, std::string* error) {
  // Only the first entry of architectures selects the converter; a missing or malformed list gives
  // "" and the unsupported message.
  const json& architectures = c.value("architectures", json::array());
  const std::string arch =
      architectures.is_array() && !architectures.empty() && architectures[0].is_string()
          ? architectures[0].get<std::string>()
          : "";
  if (arch == "Qwen2ForCausalLM") {
    arch_ = Arch::kQwen2;
  } else if (arch == "LlamaForCausalLM") {
    arch_ = Arch::kLlama;
  } else if (arch == "InternLM2ForCausalLM") {
    arch_ = Arch::kInternLM2;
  } else {
    *error = "unsupported architecture '" + arch +
             "' (supported: Qwen2ForCausalLM, LlamaForCausalLM, InternLM2ForCausalLM)";
    return false;
  }
  shape_.architecture = arch;
  std::string bad;  // the first key that is missing or not an integer
  // A negative fallback marks a required key. A present non-integer value is an error even with a
  // fallback, and only the first offending key is kept for the message.
  auto integer = [&](const char* key, int64_t fallback) -> int64_t {
    const auto it = c.find(key);
    if ((it == c.end() || it->is_null()) && fallback >= 0) return fallback;
    if (it != c.end() && it->is_number_integer()) return it->get<int64_t>();
    if (bad.empty()) bad = key;
    return 0;
  };
  shape_.hidden = integer("hidden_size", -1);
  shape_.layers = integer("num_hidden_layers", -1);
  shape_.heads = integer("num_attention_heads", -1);
  shape_.kv_heads = integer("num_key_value_heads", shape_.heads);
  shape_.ffn = integer("intermediate_size", -1);
  shape_.vocab = integer("vocab_size", -1);
  // heads > 0 guards the modulo. Example: hidden 896 with 14 heads defaults head_dim to 64; an
  // indivisible pair makes head_dim required.
  shape_.head_dim = integer("head_dim", shape_.heads > 0 && shape_.hidden % shape_.heads == 0
                                            ? shape_.hidden / shape_.heads
                                            : -1);
  if (!bad.empty()) {
    *error = "config.json: \"" + bad + "\" is missing or not an integer";
    return false;
  }
  // value() with a default throws a json type error when the key holds another type;
  // OpenHfCheckpoint catches it.
  shape_.rope_theta = c.value("rope_theta", 10000.0);
  shape_.norm_eps = c.value("rms_norm_eps", 1e-6);
  shape_.tied_embeddings = c.value("tie_word_embeddings", false);
  // Settings that would change the computation are refused rather than ignored.
  if (c.contains("rope_scaling") && !c["rope_scaling"].is_null()) {
    *error = "rope_scaling " + torv::common::Excerpt(c["rope_scaling"]) + " is not supported";
    return false;
  }
  if (c.value("hidden_act", "silu") != "silu") {
    *error = "hidden_act '" + c.value("hidden_act", "") + "' is not supported (only silu)";
    return false;
  }
  if (c.value("use_sliding_window", false)) {
    *error = "use_sliding_window is not supported";
    return false;
  }
  if (c.value("mlp_bias", false)) {
    *error = "mlp_bias is not supported";
    return false;
  }
  // Qwen2 always gets query, key and value biases. Llama sets both flags from attention_bias, and
  // InternLM2 from bias, which defaults to true.
  switch (arch_) {
    case Arch::kQwen2: shape_.qkv_bias = true; break;
    case Arch::kLlama:
      shape_.qkv_bias = shape_.output_bias = c.value("attention_bias", false);
      break;
    case Arch::kInternLM2: shape_.qkv_bias = shape_.output_bias = c.value("bias", true); break;
  }
  // Validated here so that Bind's layer loop and the packed row arithmetic only ever see a shape
  // in range.
  const std::string problem = CheckShape(shape_);
  if (!problem.empty()) {
    *error = "config.json: " + problem;
    return false;
  }
  return true;
}

bool HfCheckpoint::BindOne(const std::string& pack_name, const std::string& source_name, RowMap map,
                           std::string* error) {
  const auto it = tensors_.find(source_name);
  if (it == tensors_.end()) {
    *error = "checkpoint has no tensor '" + source_name + "'";
    return false;
  }
  const SafeTensor& t = *it->second;
  const Dims dims = WeightDims(shape_, pack_name);
  std::vector<int64_t> want;
  // A packed tensor holds every query head plus one key and one value head per group. Example: 8
  // heads, 2 key-value heads and head size 64 give (8 + 4) × 64 = 768 rows.
  const int64_t rows =
      map == RowMap::kSame ? dims.rows : (shape_.heads + 2 * shape_.kv_heads) * shape_.head_dim;
  want.push_back(rows);
  // Norms and biases are one-dimensional in safetensors, so a [n][1] weight expects shape [n].
  if (dims.cols > 1) want.push_back(dims.cols);
  if (t.shape != want) {
    *error = "tensor '" + source_name + "' has shape " + ShapeText(t.shape) + ", expected " +
             ShapeText(want);
    return false;
  }
  // A zero element size is treated as a dtype this reader cannot convert.
  if (SafeDtypeSize(t.dtype) == 0) {
    *error = "tensor '" + source_name + "' has dtype " + t.dtype + " (supported: F32, F16, BF16)";
    return false;
  }
  // Binding the same pack name again replaces the earlier entry.
  bindings_[pack_name] = {&t, map};
  return true;
}

// The directory's *.safetensors files, in name order.
std::vector<std::string> SafetensorsPaths(const std::string& dir) {
  std::vector<std::string> paths;
  // A directory that cannot be listed yields no paths, which Bind then reports as holding no
  // safetensors file.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".safetensors") paths.push_back(entry.path().string());
  }
  // Sorted so the files open in the same order whatever order the directory listing returns.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool HfCheckpoint::Bind(const std::string& dir, std::string* error) {
  const std::vector<std::string> paths = SafetensorsPaths(dir);
  if (paths.empty()) {
    *error = "'" + dir + "' holds no *.safetensors file";
    return false;
  }
  for (const std::string& path : paths) {
    std::unique_ptr<SafetensorsFile> file = SafetensorsFile::Open(path, error);
    if (file == nullptr) return false;
    for (const auto& [name, tensor] : file->Tensors()) {
      // A tensor name found in two files is refused rather than letting one shadow the other.
      if (!tensors_.emplace(name, &tensor).second) {
        *error = "tensor '" + name + "' appears in more than one file";
        return false;
      }
    }
    // Kept after its tensors are indexed, since tensors_ and bindings_ hold pointers to tensors
    // taken from this file.
    files_.push_back(std::move(file));
  }

  // The plan lists every pack name, source name and row map the shape needs before anything is
  // bound; BindOne then checks each in turn and stops at the first gap.
  const bool intern = arch_ == Arch::kInternLM2;
  const std::string m = "model.";
  std::vector<std::tuple<std::string, std::string, RowMap>> plan = {
      {fmtd::kTokenEmbd, m + (intern ? "tok_embeddings.weight" : "embed_tokens.weight"),
       RowMap::kSame},
      {fmtd::kOutputNorm, m + "norm.weight", RowMap::kSame}};
  // Tied embeddings get no output entry, so a later ReadRows of the output weight fails as
  // unbound.
  if (!shape_.tied_embeddings) {
    plan.emplace_back(fmtd::kOutput, intern ? "output.weight" : "lm_head.weight", RowMap::kSame);
  }
  for (int64_t i = 0; i < shape_.layers; ++i) {
    const std::string layer = m + "layers." + std::to_string(i) + ".";
    auto add = [&](const char* role, const std::string& source, RowMap map = RowMap::kSame) {
      plan.emplace_back(fmtd::LayerWeight(i, role), layer + source, map);
    };
    const char* suffixes[] = {".weight", ".bias"};
    if (intern) {
      add(fmtd::kAttnNorm, "attention_norm.weight");
      add(fmtd::kFfnNorm, "ffn_norm.weight");
      add(fmtd::kFfnGate, "feed_forward.w1.weight");
      add(fmtd::kFfnUp, "feed_forward.w3.weight");
      add(fmtd::kFfnDown, "feed_forward.w2.weight");
      // With biases this loop runs twice: b 0 binds the wqkv weight and b 1 the wqkv bias, each
      // split three ways by its row map.
      for (int b = 0; b < (shape_.qkv_bias ? 2 : 1); ++b) {
        const std::string suffix = b ? fmtd::kBiasSuffix : "";
        plan.emplace_back(fmtd::LayerWeight(i, fmtd::kAttnQ) + suffix,
                          layer + "attention.wqkv" + suffixes[b], RowMap::kPackedQuery);
        plan.emplace_back(fmtd::LayerWeight(i, fmtd::kAttnK) + suffix,
                          layer + "attention.wqkv" + suffixes[b], RowMap::kPackedKey);
        plan.emplace_back(fmtd::LayerWeight(i, fmtd::kAttnV) + suffix,
                          layer + "attention.wqkv" + suffixes[b], RowMap::kPackedValue);
      }
      for (int b = 0; b < (shape_.output_bias ? 2 : 1); ++b) {
        plan.emplace_back(fmtd::LayerWeight(i, fmtd::kAttnOutput) + (b ? fmtd::kBiasSuffix : ""),
                          layer + "attention.wo" + suffixes[b], RowMap::kSame);
      }
      // Skips the Llama and Qwen2 names below.
      continue;
    }
    add(fmtd::kAttnNorm, "input_layernorm.weight");
    add(fmtd::kFfnNorm, "post_attention_layernorm.weight");
    add(fmtd::kFfnGate, "mlp.gate_proj.weight");
    add(fmtd::kFfnUp, "mlp.up_proj.weight");
    add(fmtd::kFfnDown, "mlp.down_proj.weight");
    const std::pair<const char*, const char*> attention[] = {{fmtd::kAttnQ, "q_proj"},
                                                             {fmtd::kAttnK, "k_proj"},
                                                             {fmtd::kAttnV, "v_proj"},
                                                             {fmtd::kAttnOutput, "o_proj"}};
    for (const auto& [role, proj] : attention) {
      add(role, std::string("self_attn.") + proj + ".weight");
      // The output projection's bias follows output_bias, and query, key and value follow
      // qkv_bias, so Qwen2 gets biases on q, k and v only.
      const bool bias = role == fmtd::kAttnOutput ? shape_.output_bias : shape_.qkv_bias;
      if (bias) {
        plan.emplace_back(fmtd::LayerWeight(i, role) + fmtd::kBiasSuffix,
                          layer + "self_attn." + proj + ".bias", RowMap::kSame);
      }
    }
  }
  for (const auto& [pack_name, source_name, map] : plan) {
    if (!BindOne(pack_name, source_name, map, error)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> HfCheckpointFiles(const std::string& dir) {
  std::vector<std::string> files = SafetensorsPaths(dir);
  // config.json comes first, then the safetensors files in name order: the files OpenHfCheckpoint
  // reads.
  files.insert(files.begin(), dir + "/config.json");
  return files;
}

std::unique_ptr<DecoderCheckpoint> OpenHfCheckpoint(const std::string& dir, std::string* error) {
  std::string text;
  std::string why;
  if (!torv::common::ReadRegularFile(dir + "/config.json", text, why)) {
    *error = "'" + dir + "' has no config.json: " + why;
    return nullptr;
  }
  json config;
  // Top-level JSON of any other kind, such as an array, is refused before Configure looks up keys.
  if (!torv::common::ParseJson(text, config, why) || !config.is_object()) {
    *error = "'" + dir + "/config.json' is not a JSON object" + (why.empty() ? "" : ": " + why);
    return nullptr;
  }
  auto checkpoint = std::make_unique<HfCheckpoint>();
  try {
    // Configure must run first: Bind's plan depends on the architecture, layer count and bias
    // flags it sets.
    if (!checkpoint->Configure(config, error) || !checkpoint->Bind(dir, error)) return nullptr;
  } catch (const json::exception& e) {
    *error = "config.json: " + std::string(e.what());
    return nullptr;
  }
  return checkpoint;
}

}  // namespace torv::pack
