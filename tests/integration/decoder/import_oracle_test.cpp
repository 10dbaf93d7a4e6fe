// Checkpoint imports against the reference run directly on the checkpoint's own tensors: small
// Hugging Face checkpoints of the three architectures (their real tensor names and shapes,
// InternLM2's packed wqkv, sharded files, F32/F16/BF16) and llama2.c files of both versions
// (whose adjacent-pair rotary the reference applies to the unreordered weights). The pack's one
// prefill run over a prompt must give the reference's logits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "support/checkpoint_writer.h"

namespace torv::testing {
namespace {

// The checkpoints' values are exact in the pack's weight type (float32, or float16 for F16 and
// BF16 files), so only float32 arithmetic against float64 differs.
constexpr double kArithmetic = 2e-5;

// The same shape as kSmallNetwork: kHeads * kD equals kE (4 x 16 = 64), and each key-value head
// serves two query heads.
constexpr int64_t kE = 64, kLayers = 2, kHeads = 4, kKvHeads = 2, kD = 16, kFfn = 96, kVocab = 80;
// The prompt length, equal to the pack's --chunk 8, so one prefill run covers every row.
constexpr int64_t kRows = 8;

// Runs the prefill model of a pack over ids at positions 0.. with no history, and checks every
// row's logits against the reference run on `reference_source`.
void ExpectPackMatchesReference(const std::string& pack, const std::string& reference_source,
                                const TempDir& dir) {
  // A fixed seed makes the prompt, and with it the reference run, reproducible. Ids modulo kVocab
  // lie in [0, 80).
  std::mt19937 rng(17);
  Sequence seq;
  for (int64_t i = 0; i < kRows; ++i) seq.ids.push_back(rng() % kVocab);
  // false writes ids and positions 0..7 rather than embeddings and three-axis rotary rows.
  WriteReferenceInputs(dir.Path("ref"), seq, kRows, false);
  const Reference ref = RunReference(reference_source, dir.Path("ref"));
  // RunReference leaves positions at 0 when the reference wrote nothing, so this stops the test
  // before any logits are read.
  ASSERT_EQ(ref.positions, kRows);

  LoadedPack loaded(pack);
  ASSERT_TRUE(loaded.ok());
  const ModelTensors m = loaded.Model("model_prefill");
  OwnTensors t(m);
  // The mask input's column count, read from the pack rather than assumed.
  const int64_t window = m.inputs[2].valid_shape[1];
  for (int64_t r = 0; r < kRows; ++r) {
    StoreValue(m.inputs[0], t.In(0), r, static_cast<double>(seq.ids[r]));
    StoreValue(m.inputs[1], t.In(1), r, static_cast<double>(r));
    for (int64_t col = 0; col < window; ++col) {
      // The current rows' keys sit in the last kRows columns, and the earlier columns stay closed
      // because there is no history. Row r opens window-kRows through window-kRows+r: itself and
      // the prompt tokens before it. If window were 24, row 0 would open only column 16, and row 7
      // would open columns 16 to 23.
      const bool open = col >= window - kRows && col <= window - kRows + r;
      // -3.4028235e38 is the lowest float32; it closes a column.
      StoreValue(m.inputs[2], t.In(2), r * window + col, open ? 0.0 : -3.4028235e38);
    }
  }
  ASSERT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);
  for (int64_t r = 0; r < kRows; ++r) {
    // Row r holds position r; kArithmetic serves as both the absolute and the relative tolerance.
    ExpectLogitsRow(m.outputs[0], t.Out(0), r, ref, r, kArithmetic, kArithmetic, reference_source);
  }
}

// One Hugging Face checkpoint variant; name also becomes the test name.
struct HfCase {
  const char* name;
  const char* architecture;
  const char* dtype;
  // When true, no separate output matrix is written, and the config sets tie_word_embeddings.
  bool tied;
  bool bias;
  // Number of safetensors files; the tensors are dealt out among them in turn.
  int shards;
  const char* weights;  // the pack's weight type
};

// Makes gtest print the case's name when it prints a parameter.
void PrintTo(const HfCase& c, std::ostream* os) { *os << c.name; }

// The tensors of a checkpoint of the architecture, under its real names.
std::map<std::string, CheckpointTensor> HfTensors(const HfCase& c) {
  // A fixed seed, so each case writes the same tensors on every run.
  std::mt19937 rng(7);
  std::map<std::string, CheckpointTensor> t;
  // InternLM2 uses its own tensor names and one packed wqkv matrix instead of separate q, k and v
  // projections.
  const bool intern = std::string(c.architecture) == "InternLM2ForCausalLM";
  auto matrix = [&](const std::string& name, int64_t out, int64_t in) {
    // The spread shrinks with the input width: sqrt(3/64) ≈ 0.22 for kE inputs.
    t[name] = RandomTensor({out, in}, c.dtype, &rng, std::sqrt(3.0f / static_cast<float>(in)));
  };
  auto vector = [&](const std::string& name, int64_t n, float center) {
    // Norm weights are centred on 1.0 and biases on 0.0, each with spread 0.2.
    t[name] = RandomTensor({n}, c.dtype, &rng, 0.2f, center);
  };
  matrix(intern ? "model.tok_embeddings.weight" : "model.embed_tokens.weight", kVocab, kE);
  if (!c.tied) matrix(intern ? "output.weight" : "lm_head.weight", kVocab, kE);
  vector("model.norm.weight", kE, 1.0f);
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string l = "model.layers." + std::to_string(i) + ".";
    if (intern) {
      vector(l + "attention_norm.weight", kE, 1.0f);
      vector(l + "ffn_norm.weight", kE, 1.0f);
      // Query, key and value rows packed together: (4 + 2 x 2) x 16 = 128 rows.
      matrix(l + "attention.wqkv.weight", (kHeads + 2 * kKvHeads) * kD, kE);
      matrix(l + "attention.wo.weight", kE, kHeads * kD);
      if (c.bias) {
        vector(l + "attention.wqkv.bias", (kHeads + 2 * kKvHeads) * kD, 0.0f);
        vector(l + "attention.wo.bias", kE, 0.0f);
      }
      matrix(l + "feed_forward.w1.weight", kFfn, kE);
      matrix(l + "feed_forward.w3.weight", kFfn, kE);
      matrix(l + "feed_forward.w2.weight", kE, kFfn);
      // Skips the Llama and Qwen2 names below.
      continue;
    }
    vector(l + "input_layernorm.weight", kE, 1.0f);
    vector(l + "post_attention_layernorm.weight", kE, 1.0f);
    matrix(l + "self_attn.q_proj.weight", kHeads * kD, kE);
    matrix(l + "self_attn.k_proj.weight", kKvHeads * kD, kE);
    matrix(l + "self_attn.v_proj.weight", kKvHeads * kD, kE);
    matrix(l + "self_attn.o_proj.weight", kE, kHeads * kD);
    if (c.bias) {
      vector(l + "self_attn.q_proj.bias", kHeads * kD, 0.0f);
      vector(l + "self_attn.k_proj.bias", kKvHeads * kD, 0.0f);
      vector(l + "self_attn.v_proj.bias", kKvHeads * kD, 0.0f);
      // Only Llama gets an o_proj bias; a Qwen2 case with bias has q, k and v biases only.
      if (std::string(c.architecture) == "LlamaForCausalLM")
        vector(l + "self_attn.o_proj.bias", kE, 0.0f);
    }
    matrix(l + "mlp.gate_proj.weight", kFfn, kE);
    matrix(l + "mlp.up_proj.weight", kFfn, kE);
    matrix(l + "mlp.down_proj.weight", kE, kFfn);
  }
  return t;
}

nlohmann::json HfConfig(const HfCase& c) {
  nlohmann::json config = {{"architectures", {c.architecture}},
                           {"hidden_size", kE},
                           {"num_hidden_layers", kLayers},
                           {"num_attention_heads", kHeads},
                           {"num_key_value_heads", kKvHeads},
                           {"intermediate_size", kFfn},
                           {"vocab_size", kVocab},
                           {"rms_norm_eps", 1e-5},
                           {"rope_theta", 500000.0},
                           {"hidden_act", "silu"},
                           {"tie_word_embeddings", c.tied},
                           {"rope_scaling", nullptr}};
  // Llama states its biases through attention_bias and InternLM2 through bias. Qwen2 gets neither
  // key, so its biases are shown only by the tensors themselves.
  if (std::string(c.architecture) == "LlamaForCausalLM") config["attention_bias"] = c.bias;
  if (std::string(c.architecture) == "InternLM2ForCausalLM") config["bias"] = c.bias;
  return config;
}

// Writes the checkpoint into dir, the tensors spread over `shards` files.
void WriteHfCheckpoint(const HfCase& c, const std::string& dir) {
  std::filesystem::create_directories(dir);
  WriteJson(dir + "/config.json", HfConfig(c));
  std::vector<std::map<std::string, CheckpointTensor>> files(static_cast<size_t>(c.shards));
  size_t i = 0;
  // Tensors are dealt round-robin in the map's sorted name order: with 2 shards they alternate
  // between files, with 1 they all go to one file.
  for (auto& [name, tensor] : HfTensors(c)) files[i++ % files.size()][name] = tensor;
  for (size_t f = 0; f < files.size(); ++f) {
    // Files are named model-00001.safetensors, model-00002.safetensors and so on, each written in
    // the case's dtype.
    WriteSafetensors(dir + "/model-0000" + std::to_string(f + 1) + ".safetensors", files[f],
                     c.dtype);
  }
}

class HfImportOracleTest : public ::testing::TestWithParam<HfCase> {
 protected:
  TempDir dir_;
};

TEST_P(HfImportOracleTest, PackMatchesTheReferenceOnTheCheckpointTensors) {
  const HfCase& c = GetParam();
  const std::string checkpoint = dir_.Path("checkpoint");
  WriteHfCheckpoint(c, checkpoint);
  const std::string pack = dir_.Path("model.zrm");
  std::string output;
  // --chunk 8 matches kRows, and --cache 16 leaves history columns before the chunk in the mask.
  ASSERT_EQ(RunTorvPack("--hf " + checkpoint + " --weights " + c.weights +
                            " --chunk 8 --cache 16 --cache-type "
                            "float32 --output " +
                            pack,
                        &output),
            0)
      << output;
  ExpectPackMatchesReference(pack, "hf " + checkpoint, dir_);
}

// The five cases together cover tied and separate classifiers, biases, two shards, packed wqkv,
// and F32, F16 and BF16 files.
INSTANTIATE_TEST_SUITE_P(
    Architectures, HfImportOracleTest,
    ::testing::Values(
        HfCase{"Qwen2TiedBf16", "Qwen2ForCausalLM", "BF16", true, true, 1, "float16"},
        HfCase{"LlamaF32TwoShards", "LlamaForCausalLM", "F32", false, false, 2, "float32"},
        HfCase{"LlamaAttentionBiasF16", "LlamaForCausalLM", "F16", false, true, 1, "float16"},
        HfCase{"InternLM2PackedQkv", "InternLM2ForCausalLM", "F32", false, false, 1, "float32"},
        HfCase{"InternLM2WithBiasTwoShards", "InternLM2ForCausalLM", "BF16", true, true, 2,
               "float32"}),
    [](const ::testing::TestParamInfo<HfCase>& info) { return std::string(info.param.name); });

// llama2.c: the seven header integers, then float32 tensors in the exporter's order.
void WriteLlama2c(const std::string& path, int version, bool shared) {
  // Both the header's last integer and the row count of version 0's rotary tables.
  constexpr int32_t kSeqLen = 32;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> floats;
  auto put = [&](int64_t n, float spread, float center = 0.0f) {
    for (int64_t i = 0; i < n; ++i) floats.push_back(center + spread * value(rng));
  };
  // m scales matrices with kE inputs and f those with kFfn inputs; wo uses sqrt(3/qd).
  const float m = std::sqrt(3.0f / kE), f = std::sqrt(3.0f / kFfn);
  const int64_t qd = kHeads * kD, kvd = kKvHeads * kD;
  // The order of the put calls is the file's tensor order. Version 0 writes the embeddings first
  // and places the norms between the weight blocks; version 1 writes all norms first.
  if (version == 0) {
    put(kVocab * kE, 0.3f);         // token embeddings
    put(kLayers * kE, 0.2f, 1.0f);  // attention norms
  } else {
    put(kLayers * kE, 0.2f, 1.0f);  // attention norms
    put(kLayers * kE, 0.2f, 1.0f);  // feed-forward norms
    put(kE, 0.2f, 1.0f);            // final norm
    put(kVocab * kE, 0.3f);         // token embeddings
  }
  // Per-layer wq, wk, wv and wo, each block covering every layer.
  put(kLayers * qd * kE, m);
  put(kLayers * kvd * kE, m);
  put(kLayers * kvd * kE, m);
  put(kLayers * kE * qd, std::sqrt(3.0f / qd));
  if (version == 0) put(kLayers * kE, 0.2f, 1.0f);  // feed-forward norms
  put(kLayers * kFfn * kE, m);                      // w1
  put(kLayers * kE * kFfn, f);                      // w2
  put(kLayers * kFfn * kE, m);                      // w3
  if (version == 0) {
    put(kE, 0.2f, 1.0f);      // final norm
    // kSeqLen x kD values, which the file carries after the final norm.
    put(kSeqLen * kD, 1.0f);  // the old rotary tables
  }
  // The classifier is written only when it is not shared with the embeddings.
  if (!shared) put(kVocab * kE, 0.3f);
  const int32_t vocab =
      version == 0 && !shared ? -static_cast<int32_t>(kVocab) : static_cast<int32_t>(kVocab);
  const int32_t params[7] = {kE, kFfn, kLayers, kHeads, kKvHeads, vocab, kSeqLen};
  std::ofstream out(path, std::ios::binary);
  if (version == 1) {
    // The version 1 header is 256 bytes: the magic, version 1, the seven integers from offset 8 to
    // 36, the shared flag byte at 36, then zeros.
    std::vector<uint8_t> header(256, 0);
    const uint32_t magic = 0x616b3432;
    const int32_t one = 1;
    std::memcpy(header.data(), &magic, 4);
    std::memcpy(header.data() + 4, &one, 4);
    std::memcpy(header.data() + 8, params, sizeof(params));
    header[36] = shared ? 1 : 0;
    out.write(reinterpret_cast<const char*>(header.data()), 256);
  } else {
    out.write(reinterpret_cast<const char*>(params), sizeof(params));
  }
  // The floats are written raw, 4 bytes each, after the header.
  out.write(reinterpret_cast<const char*>(floats.data()),
            static_cast<std::streamsize>(floats.size() * 4));
}

// The parameter is (version, shared classifier).
class Llama2cImportOracleTest : public ::testing::TestWithParam<std::pair<int, bool>> {
 protected:
  TempDir dir_;
};

TEST_P(Llama2cImportOracleTest, PackMatchesTheReferenceRotatingAdjacentPairs) {
  const auto [version, shared] = GetParam();
  const std::string checkpoint = dir_.Path("model.bin");
  WriteLlama2c(checkpoint, version, shared);
  const std::string pack = dir_.Path("model.zrm");
  std::string output;
  ASSERT_EQ(RunTorvPack("--llama2c " + checkpoint +
                            " --weights float32 --chunk 8 --cache 16 --cache-type float32 "
                            "--output " +
                            pack,
                        &output),
            0)
      << output;
  ExpectPackMatchesReference(pack, "llama2c " + checkpoint, dir_);
}

// All four combinations of version and classifier sharing.
INSTANTIATE_TEST_SUITE_P(Versions, Llama2cImportOracleTest,
                         ::testing::Values(std::pair{0, false}, std::pair{0, true},
                                           std::pair{1, true}, std::pair{1, false}),
                         [](const ::testing::TestParamInfo<std::pair<int, bool>>& info) {
                           // Produces names such as Version0SeparateClassifier.
                           return "Version" + std::to_string(info.param.first) +
                                  (info.param.second ? "SharedClassifier" : "SeparateClassifier");
                         });

}  // namespace
}  // namespace torv::testing
