// The InternVL bundle torv-pack writes, file by file, read the way the engine reads it: its
// configuration with every key through the engine's Config, both packs loaded by the runtime, the
// CPU embedding table read by CpuEmbedding against the language model's own rows, and the
// tokenizer loaded by the engine's Tokenizer; random bundles depend only on their seed and hold
// the packs torv-pack builds alone.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_fixtures.h"
#include "support/decoder_harness.h"
#include "support/tokenizer_fixtures.h"
#include "support/tokenizer_reference.h"
#include "torv_components/cpu_embedding.h"
#include "torv_components/tokenizer.h"
#include "utils/config.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

// Writes a bundle into dir/name with torv-pack --bundle internvl and the args; its directory.
std::string WriteBundle(const TempDir& dir, const std::string& args,
                        const std::string& name = "bundle") {
  std::string output;
  EXPECT_EQ(RunTorvPack("--bundle internvl " + args + " --output " + dir.Path(name), &output), 0)
      << output;
  return dir.Path(name);
}

// What the configuration must hold, key by key, for a bundle of these dimensions.
struct Dimensions {
  std::string workdir;
  std::string llm_model_type;
  int64_t vocab;
  int64_t hidden;
  int64_t window;  // the language model's cache window
};

std::vector<std::pair<std::string, Json>> ExpectedKeys(const Dimensions& d) {
  return {{"workdir", d.workdir},
          {"vit_model_file", "vision.zrm"},
          {"llm_model_file", "language.zrm"},
          {"llm_model_type", d.llm_model_type},
          {"vlm_model_type", "internvl2_5"},
          {"vocabulary_path", "tokenizer"},
          {"text_encoder_max_token_size", d.window},
          {"img_start_token", "<img>"},
          {"img_end_token", "</img>"},
          {"img_context_token", "<IMG_CONTEXT>"},
          {"embed_weight_file_path", "embeddings.bin"},
          {"vocab_size", d.vocab},
          {"embed_dim", d.hidden},
          {"image_size", 448},
          {"image_min_num", 1},
          {"image_max_num", 1},
          {"use_thumbnail", false},
          {"image_net_mean", {0.485, 0.456, 0.406}},
          {"image_net_std", {0.229, 0.224, 0.225}},
          {"pre_cache_enable", false},
          {"pre_cache_file_path", ""},
          {"vit_acx_core", {0}},
          {"prefill_acx_core", {0}},
          {"decode_acx_core", {0}}};
}

// Every key read with the engine's typed getter of its JSON type holds the expected value, and
// the file holds no other key.
void ExpectConfiguration(const std::string& bundle, const Dimensions& d) {
  const std::string path = bundle + "/internvl_config.json";
  utils::Config config;
  ASSERT_EQ(config.Init(path), 0);
  std::set<std::string> expected_keys;
  for (const auto& [key, value] : ExpectedKeys(d)) {
    SCOPED_TRACE(key);
    expected_keys.insert(key);
    try {
      if (value.is_string()) {
        EXPECT_EQ(config.GetValue<std::string>({"multi_modal_embedding", key}, std::nullopt),
                  value.get<std::string>());
      } else if (value.is_boolean()) {
        EXPECT_EQ(config.GetValue<bool>({"multi_modal_embedding", key}, !value.get<bool>()),
                  value.get<bool>());
      } else if (value.is_number_integer()) {
        EXPECT_EQ(config.GetValue<int>({"multi_modal_embedding", key}, -1), value.get<int>());
      } else {
        EXPECT_EQ(Json(config.GetValue<std::vector<Json>>({"multi_modal_embedding", key}, {})),
                  value);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  const Json file = Json::parse(ReadFileBytes(path));
  std::set<std::string> keys;
  for (const auto& [key, value] : file.at("multi_modal_embedding").items()) keys.insert(key);
  EXPECT_EQ(keys, expected_keys);
}

std::vector<uint32_t> ValidShape(const zrDNNTensorProperties& p) {
  return std::vector<uint32_t>(p.valid_shape, p.valid_shape + p.valid_shape_num);
}

// The vision pack takes one tile of float32 pixels and gives the 256 rows of the language
// model's width in the element type and scale of its embeddings input, which takes rows of that
// width; the language model has two cache tensors per layer and a row of logits per vocabulary
// row.
void ExpectPacksFitTogether(const std::string& bundle, int64_t chunk, int64_t hidden, int64_t vocab,
                            int64_t layers, int32_t embeddings_type) {
  const auto h = static_cast<uint32_t>(hidden);
  LoadedPack vision(bundle + "/vision.zrm"), language(bundle + "/language.zrm");
  ASSERT_TRUE(vision.ok() && language.ok());
  const ModelTensors vit = vision.Model("internvit");
  const ModelTensors prefill = language.Model("model_prefill");
  const ModelTensors decode = language.Model("model_decode");
  ASSERT_EQ(vit.inputs.size(), 1u);
  ASSERT_EQ(vit.outputs.size(), 1u);
  EXPECT_EQ(ValidShape(vit.inputs[0]), (std::vector<uint32_t>{1, 3, 448, 448}));
  EXPECT_EQ(vit.inputs[0].data_type, zr::pack::kFloat32);
  EXPECT_EQ(ValidShape(vit.outputs[0]), (std::vector<uint32_t>{256, h}));
  for (const ModelTensors* m : {&prefill, &decode}) {
    ASSERT_EQ(m->inputs.size(), 3u + 2u * static_cast<size_t>(layers));
    EXPECT_EQ(m->inputs[0].data_type, embeddings_type);
    EXPECT_EQ(vit.outputs[0].data_type, m->inputs[0].data_type);
    EXPECT_EQ(vit.outputs[0].scales[0], m->inputs[0].scales[0]);
    EXPECT_EQ(m->outputs[0].valid_shape[2], static_cast<uint32_t>(vocab));
  }
  EXPECT_EQ(ValidShape(prefill.inputs[0]),
            (std::vector<uint32_t>{1, static_cast<uint32_t>(chunk), h}));
  EXPECT_EQ(ValidShape(decode.inputs[0]), (std::vector<uint32_t>{1, 1, h}));
}

// The engine's table holds row t of `rows(t)` for every token t.
void ExpectTableRows(const std::string& bundle, int64_t vocab, int64_t hidden,
                     const std::function<float(int64_t t, int64_t k)>& rows) {
  torv_components::CpuEmbedding table(static_cast<int32_t>(vocab), static_cast<int32_t>(hidden));
  ASSERT_EQ(table.Init(bundle + "/embeddings.bin"), 0);
  int64_t differing = 0;
  for (int64_t t = 0; t < vocab; ++t) {
    const float* row = table.Forward(static_cast<int32_t>(t));
    ASSERT_NE(row, nullptr) << t;
    for (int64_t k = 0; k < hidden; ++k) {
      if (row[k] != rows(t, k) && differing++ < 5) {
        ADD_FAILURE() << "row " << t << " column " << k << ": " << row[k] << " for " << rows(t, k);
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

// The bundle's tokenizer, loaded by the engine, encodes each image token to its one id and a
// picture's image block to them in a row, and every other text as its source does.
void ExpectTokenizer(const std::string& bundle, const std::string& source, int32_t start,
                     int32_t end, int32_t context) {
  const auto tokenizer = torv_components::Tokenizer::Create(bundle + "/tokenizer");
  const auto original = torv_components::Tokenizer::Create(source);
  ASSERT_TRUE(tokenizer && original);
  EXPECT_EQ(tokenizer->Encode("<img>"), std::vector<int32_t>{start});
  EXPECT_EQ(tokenizer->Encode("</img>"), std::vector<int32_t>{end});
  EXPECT_EQ(tokenizer->Encode("<IMG_CONTEXT>"), std::vector<int32_t>{context});
  std::vector<int32_t> block = {start};
  block.insert(block.end(), kImageRows, context);
  block.push_back(end);
  const std::vector<int32_t> newline = original->Encode("\n");
  block.insert(block.end(), newline.begin(), newline.end());
  EXPECT_EQ(tokenizer->Encode(ImageBlock()), block);
  for (const std::string text :
       {"<|im_start|>user\nWhat does a compiler do?<|im_end|>\n<|im_start|>assistant\n",
        "你是书生·万象，英文名是InternVL。", "<img and IMG_CONTEXT> are not tokens here"}) {
    EXPECT_EQ(tokenizer->Encode(text), original->Encode(text)) << text;
  }
  EXPECT_EQ(tokenizer->eos_id(), original->eos_id());
}

// Random weights with the default model's tokenizer: the output head is the embedding table in
// float32, so the table's rows can be compared with the pack's exactly.
TEST(InternVlBundleTest, RandomBundleFilesFitTogetherAsTheEngineReadsThem) {
  TempDir dir;
  const std::string bundle =
      WriteBundle(dir, "--random --tokenizer " + DefaultModelDir() +
                           " --tied --weights float32 --embeddings-type float16 --chunk 32 "
                           "--cache 512 --seed 3");
  ExpectConfiguration(bundle, {bundle, "qwen2", kDefaultBundleVocab, 64, 512});
  ExpectPacksFitTogether(bundle, 32, 64, kDefaultBundleVocab, 2, zr::pack::kFloat16);
  const std::vector<uint8_t> panels = PackWeight(ReadBytes(bundle + "/language.zrm"), "token_embd");
  ASSERT_EQ(panels.size(), (kDefaultBundleVocab + 31) / 32 * 32 * 64 * sizeof(float));
  // Tied: column panels [ceil(V / 32)][E][32], row t in column t % 32 of panel t / 32.
  ExpectTableRows(bundle, kDefaultBundleVocab, 64, [&](int64_t t, int64_t k) {
    float value = 0;
    std::memcpy(&value, panels.data() + ((t / 32 * 64 + k) * 32 + t % 32) * sizeof(float),
                sizeof(float));
    return value;
  });
  ExpectTokenizer(bundle, DefaultModelDir(), kImgStartId, kImgEndId, kImgContextId);
}

// A Hugging Face language model: the table holds the checkpoint's embedding rows as they are, the
// tokenizer comes from the checkpoint's directory, and the seed makes the random vision tower.
TEST(InternVlBundleTest, CheckpointBundleHoldsTheCheckpointsEmbeddingRows) {
  TempDir dir;
  constexpr int64_t kVocab = 4100;
  const std::string checkpoint = WriteCheckpointWithTokenizer(dir, kVocab);
  const std::string bundle = WriteBundle(dir, "--hf " + checkpoint + " --seed 7");
  std::string output;
  ASSERT_EQ(RunTorvPack("--kind internvit --random --seed 7 --llm-hidden 16 --output " +
                            dir.Path("vision.zrm"),
                        &output),
            0)
      << output;
  EXPECT_EQ(ReadBytes(bundle + "/vision.zrm"), ReadBytes(dir.Path("vision.zrm")));
  ExpectConfiguration(bundle, {bundle, "llama", kVocab, 16, 1024});
  ExpectPacksFitTogether(bundle, 128, 16, kVocab, 2, zr::pack::kFloat32);
  const std::vector<float> embed = LlamaTensors(kVocab)["model.embed_tokens.weight"].values;
  ExpectTableRows(bundle, kVocab, 16, [&](int64_t t, int64_t k) { return embed[t * 16 + k]; });
  ExpectTokenizer(bundle, checkpoint, kImgStartId, kImgEndId, kImgContextId);
}

// The real Qwen tokenizer: the image tokens follow its largest id, 151668, and its vocabulary of
// ids becomes the language model's.
TEST(InternVlBundleTest, QwenTokenizerGetsTheImageTokensAfterItsLargestId) {
  const std::string missing = MissingAsset(QwenTokenizerDir());
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir;
  const std::string bundle =
      WriteBundle(dir, "--random --layers 1 --tokenizer " + QwenTokenizerDir());
  ExpectConfiguration(bundle, {bundle, "qwen2", 151672, 64, 1024});
  ExpectTokenizer(bundle, QwenTokenizerDir(), 151669, 151670, 151671);
}

// Image tokens a tokenizer already has keep their ids: an added token as it is, a vocabulary
// token as an added token of its id; a missing one takes the id after the largest.
TEST(InternVlBundleTest, ImageTokensTheTokenizerHasKeepTheirIds) {
  TempDir dir;
  // Bytes 0..255, then "<i", "<im", "<img" and "<img>" (259) from the merges.
  Json definition = ByteLevelDefinition({{"<", "i"}, {"<i", "m"}, {"<im", "g"}, {"<img", ">"}});
  definition["added_tokens"] = Json::array({AddedToken(300, "<IMG_CONTEXT>")});
  const std::string tokenizer = WriteTokenizer(dir, "tokenizer", definition);
  const std::string bundle = WriteBundle(dir, "--random --tokenizer " + tokenizer);
  ExpectConfiguration(bundle, {bundle, "qwen2", 302, 64, 1024});
  ExpectTokenizer(bundle, tokenizer, 259, 301, 300);
}

// Files that do not depend on the seed are the same; those of weights are another bundle's.
TEST(InternVlBundleTest, RandomBundlesDependOnlyOnTheirSeed) {
  TempDir dir;
  const std::string args =
      "--random --layers 1 --vit-layers 1 --weights int8 --workdir /models/internvl --tokenizer " +
      DefaultModelDir();
  const std::string a = WriteBundle(dir, args + " --seed 5", "a");
  const std::string b = WriteBundle(dir, args + " --seed 5", "b");
  const std::string c = WriteBundle(dir, args + " --seed 6", "c");
  const std::pair<const char*, bool> files[] = {{"internvl_config.json", false},
                                                {"vision.zrm", true},
                                                {"language.zrm", true},
                                                {"embeddings.bin", true},
                                                {"tokenizer/tokenizer.json", false},
                                                {"tokenizer/tokenizer_config.json", false}};
  for (const auto& [file, of_the_seed] : files) {
    SCOPED_TRACE(file);
    const std::string name = std::string("/") + file;
    EXPECT_EQ(ReadBytes(a + name), ReadBytes(b + name));
    EXPECT_EQ(ReadBytes(a + name) != ReadBytes(c + name), of_the_seed);
  }
}

// The bundle's packs are the ones torv-pack writes alone with the options a bundle implies.
TEST(InternVlBundleTest, BundlePacksAreThePacksBuiltAlone) {
  TempDir dir;
  const std::string bundle = WriteBundle(
      dir, "--random --layers 1 --vit-layers 1 --seed 9 --embeddings-type int16 --tokenizer " +
               DefaultModelDir());
  std::string output;
  ASSERT_EQ(RunTorvPack("--kind internvit --random --vit-layers 1 --seed 9 --llm-hidden 64 "
                        "--output-type int16 --output " +
                            dir.Path("vision.zrm"),
                        &output),
            0)
      << output;
  ASSERT_EQ(RunTorvPack("--random --hidden 64 --layers 1 --vocab 4099 --seed 9 "
                        "--embeddings-input --embeddings-type int16 --output " +
                            dir.Path("language.zrm"),
                        &output),
            0)
      << output;
  EXPECT_EQ(ReadBytes(bundle + "/vision.zrm"), ReadBytes(dir.Path("vision.zrm")));
  EXPECT_EQ(ReadBytes(bundle + "/language.zrm"), ReadBytes(dir.Path("language.zrm")));
}

}  // namespace
}  // namespace torv::testing
