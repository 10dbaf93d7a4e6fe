// The omni bundle torv-pack writes, file by file, read the way the engine's omni model reads it:
// the text pack loaded by the runtime with the models and tensors the model looks up, the
// embedding table as raw rows of the text model's width, the mel filter bank as text numbers
// and the rotary tables as raw float32 against a NumPy reference, and the tokenizer loaded by
// the engine's Tokenizer with its chat template rendered by the chat-template library.
#include <chat_template/chat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/checkpoint_writer.h"
#include "support/decoder_harness.h"
#include "support/npy.h"
#include "support/omni_bundle.h"
#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/test_packs.h"
#include "support/tokenizer_reference.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

// The bundle most tests read: random weights, the Qwen3 tokenizer without its tokens at the ids
// the omni model inserts (so the bundle adds them), a small window and a base other than the
// default.
constexpr int64_t kHidden = 32;
constexpr int64_t kKvHeads = 1;
constexpr int64_t kChunk = 32;
constexpr int64_t kCache = 128;
constexpr size_t kLayers = 1;
constexpr int64_t kQwenIdCount = 151669;  // Qwen3's largest id, 151668, plus one
constexpr char kTheta[] = "1000000";
const std::string kRandomArgs =
    "--random --layers 1 --hidden 32 --heads 2 --kv-heads 1 "
    "--weights float32 --chunk 32 --cache 128 --rope-theta " +
    std::string(kTheta) + " --seed 4";

class OmniBundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Json definition = Json::parse(ReadFileBytes(QwenTokenizerDir() + "/tokenizer.json"));
    Json kept = Json::array();
    for (const Json& token : definition.at("added_tokens")) {
      const int64_t id = token.at("id").get<int64_t>();
      if (id < 151646 || id > 151656) kept.push_back(token);
    }
    definition["added_tokens"] = kept;
    dir_->Write("tokenizer/tokenizer.json", definition.dump());
    dir_->Write("tokenizer/tokenizer_config.json",
                ReadFileBytes(QwenTokenizerDir() + "/tokenizer_config.json"));
    bundle_ = new std::string(
        WriteOmniBundle(*dir_, kRandomArgs + " --tokenizer " + dir_->Path("tokenizer")));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete dir_;
  }
  static std::string Path(const std::string& relative) { return *bundle_ + "/" + relative; }

  static TempDir* dir_;
  static std::string* bundle_;
};

TempDir* OmniBundleTest::dir_ = nullptr;
std::string* OmniBundleTest::bundle_ = nullptr;

std::vector<uint32_t> ValidShape(const zrDNNTensorProperties& p) {
  return std::vector<uint32_t>(p.valid_shape, p.valid_shape + p.valid_shape_num);
}

TEST_F(OmniBundleTest, TextPackHasTheOmniTextModelsWithTwoCacheTensorsPerLayer) {
  LoadedPack pack(Path("text.zrm"));
  ASSERT_TRUE(pack.ok());
  const auto q = static_cast<uint32_t>(kChunk), c = static_cast<uint32_t>(kCache);
  const auto e = static_cast<uint32_t>(kHidden), h = static_cast<uint32_t>(kKvHeads);
  for (const auto& [name, rows] : {std::pair<const char*, uint32_t>{"text_model_prefill", q},
                                   std::pair<const char*, uint32_t>{"text_model_decode", 1u}}) {
    SCOPED_TRACE(name);
    const ModelTensors m = pack.Model(name);
    ASSERT_EQ(m.inputs.size(), 4u + 2u * kLayers);
    ASSERT_EQ(m.outputs.size(), 1u + 2u * kLayers);
    EXPECT_EQ(ValidShape(m.inputs[0]), (std::vector<uint32_t>{1, rows, e}));
    EXPECT_EQ(ValidShape(m.inputs[1]), (std::vector<uint32_t>{1, 1, rows, c}));
    EXPECT_EQ(ValidShape(m.inputs[2]), (std::vector<uint32_t>{1, 1, rows, 128}));
    EXPECT_EQ(ValidShape(m.inputs[3]), (std::vector<uint32_t>{1, 1, rows, 128}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.inputs[i].data_type, zr::pack::kInt16) << i;
    for (size_t i = 4; i < m.inputs.size(); ++i) {
      EXPECT_EQ(ValidShape(m.inputs[i]), (std::vector<uint32_t>{1, c, h, 128})) << i;
    }
    EXPECT_EQ(ValidShape(m.outputs[0]),
              (std::vector<uint32_t>{1, rows, static_cast<uint32_t>(kQwenIdCount)}));
    EXPECT_EQ(m.outputs[0].data_type, zr::pack::kInt16);
  }
}

// The bundle's text pack is the pack --layout omni_text writes alone with the same options.
TEST_F(OmniBundleTest, TextPackIsTheOmniTextPackOfTheSameOptions) {
  std::string output;
  const std::string pack = dir_->Path("omni_text.zrm");
  ASSERT_EQ(RunTorvPack(kRandomArgs + " --layout omni_text --head-dim 128 --vocab " +
                            std::to_string(kQwenIdCount) + " --output " + pack,
                        &output),
            0)
      << output;
  EXPECT_TRUE(ReadBytes(Path("text.zrm")) == ReadBytes(pack));
}

// The encoders are the packs --kind omni_vision and --kind omni_audio write alone for the same
// seed and weight type, their rows as wide as the text model's embeddings.
TEST_F(OmniBundleTest, EncoderPacksAreTheKindsPacksWithRowsOfTheTextWidth) {
  const std::string encoder_args =
      "--random --llm-hidden " + std::to_string(kHidden) + " --weights float32 --seed 4";
  const auto e = static_cast<uint32_t>(kHidden);
  const struct {
    const char* kind;
    const char* file;
    const char* model;
    std::vector<uint32_t> rows;
  } encoders[] = {{"omni_vision", "vision.zrm", "visual", {256, e}},
                  {"omni_audio", "audio.zrm", "audio_tower", {50, e}}};
  for (const auto& encoder : encoders) {
    SCOPED_TRACE(encoder.kind);
    std::string output;
    const std::string alone = dir_->Path(std::string(encoder.kind) + ".zrm");
    ASSERT_EQ(RunTorvPack(
                  "--kind " + std::string(encoder.kind) + " " + encoder_args + " --output " + alone,
                  &output),
              0)
        << output;
    EXPECT_TRUE(ReadBytes(Path(encoder.file)) == ReadBytes(alone));
    LoadedPack pack(Path(encoder.file));
    ASSERT_TRUE(pack.ok());
    const ModelTensors m = pack.Model(encoder.model);
    ASSERT_EQ(m.outputs.size(), 1u);
    EXPECT_EQ(ValidShape(m.outputs[0]), encoder.rows);
    EXPECT_EQ(m.outputs[0].data_type, zr::pack::kFloat32);
  }
}

// The table is the text model's token embedding rows: those a pack taking ids stores for the same
// random weights, byte for byte.
TEST_F(OmniBundleTest, EmbeddingTableHoldsTheTextModelsRowsForEveryId) {
  std::string output;
  const std::string pack = dir_->Path("ids.zrm");
  ASSERT_EQ(RunTorvPack(kRandomArgs + " --head-dim 128 --vocab " + std::to_string(kQwenIdCount) +
                            " --output " + pack,
                        &output),
            0)
      << output;
  const std::vector<uint8_t> table = ReadBytes(Path("embed_tokens.bin"));
  ASSERT_EQ(table.size(), static_cast<size_t>(kQwenIdCount * kHidden) * sizeof(float));
  EXPECT_TRUE(table == PackWeight(ReadBytes(pack), "token_embd"));
}

// What the reference computes for the bundle's base; ReadNpy's values.
std::vector<double> Reference(const std::string& name) {
  static const TempDir* out = [] {
    auto* dir = new TempDir;
    const std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                                ShellQuote(ReferencePath("omni_resources_reference.py")) + " " +
                                ShellQuote(dir->path().string()) + " " + kTheta;
    const CommandResult result = RunCommand(command);
    EXPECT_EQ(result.exit_code, 0) << command << " (scripts/setup.sh installs python3-numpy)";
    return dir;
  }();
  return ReadNpy(out->Path(name)).values;
}

// The engine reads the bank with the stream extraction operator until it fails, and needs
// exactly 128 x 201 numbers.
TEST_F(OmniBundleTest, MelFilterBankIsTheSlaneyBankOfTheReference) {
  std::ifstream in(Path("resources/mel_filters_t.txt"));
  std::vector<double> bank;
  for (double value = 0; in >> value;) bank.push_back(value);
  EXPECT_TRUE(in.eof()) << "stopped before the end of the file";
  const std::vector<double> expected = Reference("mel_filters.npy");
  ASSERT_EQ(bank.size(), 128u * 201u);
  ASSERT_EQ(expected.size(), bank.size());
  const double largest = *std::max_element(expected.begin(), expected.end());
  size_t differing = 0;
  for (size_t i = 0; i < bank.size(); ++i) {
    if (std::abs(bank[i] - expected[i]) > 1e-12 * largest && differing++ < 5) {
      ADD_FAILURE() << "mel " << i / 201 << " bin " << i % 201 << ": " << bank[i] << " for "
                    << expected[i];
    }
  }
  EXPECT_EQ(differing, 0u);
}

// Exactly 3 x 1 x 2048 x 128 float32 values each, the engine's expected byte count, equal to the
// reference's to float32 rounding.
TEST_F(OmniBundleTest, RotaryTablesAreThoseOfThePacksBase) {
  for (const auto& [file, reference] :
       {std::pair<const char*, const char*>{"resources/text_cos.bin", "rotary_cos.npy"},
        std::pair<const char*, const char*>{"resources/text_sin.bin", "rotary_sin.npy"}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadBytes(Path(file));
    ASSERT_EQ(bytes.size(), 3145728u);
    std::vector<float> table(bytes.size() / sizeof(float));
    std::memcpy(table.data(), bytes.data(), bytes.size());
    const std::vector<double> expected = Reference(reference);
    ASSERT_EQ(expected.size(), table.size());
    size_t differing = 0;
    for (size_t i = 0; i < table.size(); ++i) {
      if (std::abs(table[i] - expected[i]) > 1e-6 && differing++ < 5) {
        ADD_FAILURE() << "axis " << i / (2048 * 128) << " position " << i / 128 % 2048 << " column "
                      << i % 128 << ": " << table[i] << " for " << expected[i];
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

// Each id the omni model inserts is a token that encodes to that id alone; those the source
// lacked carry Qwen2.5-Omni's texts; <|im_end|> ends an answer; the source's other ids stay.
TEST_F(OmniBundleTest, TokenizerEncodesEveryIdTheModelInsertsToItself) {
  const auto tokenizer = torv_components::Tokenizer::Create(Path("resources"));
  const auto source = torv_components::Tokenizer::Create(QwenTokenizerDir());
  ASSERT_TRUE(tokenizer && source);
  for (const auto& [id, text] : kOmniTokens) {
    EXPECT_EQ(tokenizer->Encode(text), std::vector<int32_t>{id}) << text;
  }
  EXPECT_TRUE(tokenizer->IsEos(151645));
  for (const std::string text : {"<tool_call>what is <think> for?</tool_call>", "你好，世界\n"}) {
    EXPECT_EQ(tokenizer->Encode(text), source->Encode(text)) << text;
  }
}

// The configuration's template, rendered as the omni model renders it, is ChatML ending in the
// assistant's turn, whose last five ids are those the engine puts media blocks before; a
// conversation without a system message (even without any text) gets the default one first.
TEST_F(OmniBundleTest, ChatTemplateRendersChatMlEndingInTheAssistantsTurn) {
  const Json config = Json::parse(ReadFileBytes(Path("resources/tokenizer_config.json")));
  EXPECT_EQ(config.at("eos_token"), "<|im_end|>");
  EXPECT_EQ(config.at("model_max_length"), 131072) << "the source's other keys are kept";
  const auto templates =
      common_chat_templates_init(nullptr, config.at("chat_template").get<std::string>(), "", "");
  ASSERT_NE(templates, nullptr);
  const auto tokenizer = torv_components::Tokenizer::Create(Path("resources"));
  ASSERT_TRUE(tokenizer);
  const std::string kDefault = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
  const std::string kQuestion = "<|im_start|>user\nWhat is in the picture?<|im_end|>\n";
  const std::string kAnswer = "<|im_start|>assistant\n";
  const struct {
    std::vector<common_chat_msg> messages;
    std::string prompt;
  } kCases[] = {
      {{{"system", "Be brief."}, {"user", "What is in the picture?"}},
       "<|im_start|>system\nBe brief.<|im_end|>\n" + kQuestion + kAnswer},
      {{{"user", "What is in the picture?"}}, kDefault + kQuestion + kAnswer},
      {{}, kDefault + kAnswer},
  };
  for (const auto& c : kCases) {
    common_chat_templates_inputs inputs;
    inputs.messages = c.messages;
    inputs.add_generation_prompt = true;
    const std::string prompt = common_chat_templates_apply(templates.get(), inputs).prompt;
    EXPECT_EQ(prompt, c.prompt);
    const std::vector<int32_t> ids = tokenizer->Encode(prompt);
    ASSERT_GE(ids.size(), 5u) << prompt;
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 5, ids.end()),
              (std::vector<int32_t>{151645, 198, 151644, 77091, 198}))
        << prompt;
  }
}

// A Qwen2 checkpoint of heads 128 wide, base 10^6 and the Qwen3 tokenizer beside its weights:
// the table holds its embedding rows as they are and the rotary tables its base.
TEST(OmniBundleCheckpointTest, TableAndRotaryTablesComeFromTheCheckpoint) {
  TempDir dir;
  const std::string checkpoint = dir.Path("checkpoint");
  std::filesystem::create_directories(checkpoint);
  std::mt19937 rng(2);
  std::map<std::string, CheckpointTensor> tensors;
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    tensors[name] = RandomTensor(std::move(shape), "F32", &rng, 0.1f);
  };
  add("model.embed_tokens.weight", {kQwenIdCount, 16});
  add("lm_head.weight", {kQwenIdCount, 16});
  add("model.norm.weight", {16});
  const std::string l = "model.layers.0.";
  add(l + "input_layernorm.weight", {16});
  add(l + "post_attention_layernorm.weight", {16});
  add(l + "self_attn.q_proj.weight", {256, 16});
  add(l + "self_attn.q_proj.bias", {256});
  add(l + "self_attn.k_proj.weight", {128, 16});
  add(l + "self_attn.k_proj.bias", {128});
  add(l + "self_attn.v_proj.weight", {128, 16});
  add(l + "self_attn.v_proj.bias", {128});
  add(l + "self_attn.o_proj.weight", {16, 256});
  add(l + "mlp.gate_proj.weight", {24, 16});
  add(l + "mlp.up_proj.weight", {24, 16});
  add(l + "mlp.down_proj.weight", {16, 24});
  WriteSafetensors(checkpoint + "/model.safetensors", tensors, "F32");
  WriteJson(checkpoint + "/config.json", {{"architectures", {"Qwen2ForCausalLM"}},
                                          {"hidden_size", 16},
                                          {"num_hidden_layers", 1},
                                          {"num_attention_heads", 2},
                                          {"num_key_value_heads", 1},
                                          {"head_dim", 128},
                                          {"intermediate_size", 24},
                                          {"vocab_size", kQwenIdCount},
                                          {"rope_theta", 1000000.0},
                                          {"rms_norm_eps", 1e-6}});
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    std::filesystem::copy_file(QwenTokenizerDir() + "/" + file, checkpoint + "/" + file);
  }
  const std::string bundle = WriteOmniBundle(dir, "--hf " + checkpoint + " --cache 256");
  const std::vector<uint8_t> table = ReadBytes(bundle + "/embed_tokens.bin");
  const std::vector<float>& rows = tensors["model.embed_tokens.weight"].values;
  ASSERT_EQ(table.size(), rows.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(table.data(), rows.data(), table.size()), 0);
  const std::vector<uint8_t> cos = ReadBytes(bundle + "/resources/text_cos.bin");
  ASSERT_EQ(cos.size(), 3145728u);
  float value = 0;
  // Position 1, column 1: the angle 10^6^(-2/128).
  std::memcpy(&value, cos.data() + (128 + 1) * sizeof(float), sizeof(float));
  EXPECT_FLOAT_EQ(value, static_cast<float>(std::cos(std::pow(1e6, -2.0 / 128))));
}

// The real Qwen3 tokenizer has tokens at every id the model inserts: they keep their texts and
// nothing is added.
TEST(OmniBundleQwenTokenizerTest, TokensAtTheInsertedIdsKeepTheirTexts) {
  TempDir dir;
  const std::string bundle =
      WriteOmniBundle(dir, kRandomArgs + " --tokenizer " + QwenTokenizerDir());
  const auto tokenizer = torv_components::Tokenizer::Create(bundle + "/resources");
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->Encode("<|image_pad|>"), std::vector<int32_t>{151655});
  EXPECT_EQ(tokenizer->Encode("<|object_ref_start|>"), std::vector<int32_t>{151646});
  EXPECT_NE(tokenizer->Encode("<|AUDIO|>").size(), 1u);
}

}  // namespace
}  // namespace torv::testing
