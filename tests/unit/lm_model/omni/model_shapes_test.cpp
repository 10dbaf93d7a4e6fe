// What the omni model accepts of its packs' tensors: the text decoder's window from the key cache
// (apart from the embedding width), two caches per layer of one shape, int16 own inputs and
// logits, and the encoders' inputs and outputs; every refusal names the tensor.
#include "lm_model/omni_model/model_shapes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::lm_model::omni {
namespace {

using torv_components::kFloat16;
using torv_components::kFloat32;
using torv_components::kInt16;
using torv_components::kInt32;

// Builds a zero-initialised tensor description with the given type, valid shape and one scale.
// Every field not set here stays zero.
zrDNNTensor Tensor(int32_t type, const std::vector<uint32_t>& dims, float scale = 1.0f) {
  zrDNNTensor tensor{};
  tensor.props.data_type = type;
  tensor.props.valid_shape_num = static_cast<uint32_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) tensor.props.valid_shape[i] = dims[i];
  tensor.props.scale_num = 1;
  tensor.props.scales[0] = scale;
  return tensor;
}

// A text pack's tensor lists: chunk Q, embedding width E, window C, H heads of D, V logits.
struct TextPack {
  // The defaults give chunk 8, embedding width 48, window 64, 2 heads of 32, 100 logits and 2
  // layers. Cases change these and call Build again.
  uint32_t q = 8, e = 48, c = 64, h = 2, d = 32, v = 100, layers = 2;
  std::vector<zrDNNTensor> prefill_in, prefill_out, decode_in, decode_out;

  void Build() {
    for (const bool decode : {false, true}) {
      // Prefill lists use rows = q and decode lists rows = 1. Otherwise both lists have the same
      // layout.
      const uint32_t rows = decode ? 1 : q;
      auto& in = decode ? decode_in : prefill_in;
      auto& out = decode ? decode_out : prefill_out;
      // Decode scales are ten times the prefill ones, so a test can tell which list each scale was
      // read from: 0.5, 2, 3, 1 against 5, 20, 30, 10.
      const float base = decode ? 10.0f : 1.0f;
      in = {Tensor(kInt16, {1, rows, e}, base * 0.5f), Tensor(kInt16, {1, 1, rows, c}, base * 2),
            Tensor(kInt16, {1, 1, rows, 128}, base * 3), Tensor(kInt16, {1, 1, rows, 128}, base)};
      out = {Tensor(kInt16, {1, rows, v})};
      // Adds 2 * layers float16 caches: inputs of [1, c, h, d] and outputs of [1, rows, h, d].
      for (uint32_t m = 0; m < 2 * layers; ++m) {
        in.push_back(Tensor(kFloat16, {1, c, h, d}));
        out.push_back(Tensor(kFloat16, {1, rows, h, d}));
      }
    }
  }
  // The returned PackModels points into this pack's vectors, so the pack must outlive it and later
  // changes show through.
  PackModels Models() {
    PackModels models;
    models.prefill_inputs = &prefill_in;
    models.prefill_outputs = &prefill_out;
    models.decode_inputs = &decode_in;
    models.decode_outputs = &decode_out;
    return models;
  }
};

TEST(ReadTextShapes, TakesTheWindowFromTheKeyCacheAndTheWidthFromTheEmbeddings) {
  TextPack pack;
  pack.Build();
  TextShapes shapes;
  // The window, 64, comes from the key cache's second dimension. The width, 48, comes from the
  // prefill embeddings, and heads and head size come from the cache's last two dimensions.
  ASSERT_EQ(ReadTextShapes(pack.Models(), 128, shapes), 0);
  EXPECT_EQ(shapes.chunk, 8);
  EXPECT_EQ(shapes.embed_width, 48);
  EXPECT_EQ(shapes.cache_len, 64);
  EXPECT_EQ(shapes.head_num, 2);
  EXPECT_EQ(shapes.head_dim, 32);
  EXPECT_EQ(shapes.vocab, 100);
  EXPECT_EQ(shapes.layers, 2);
  EXPECT_EQ(shapes.prefill_scales, (std::array<float, 4>{0.5f, 2.0f, 3.0f, 1.0f}));
  EXPECT_EQ(shapes.decode_scales, (std::array<float, 4>{5.0f, 20.0f, 30.0f, 10.0f}));
}

TEST(ReadTextShapes, RefusesPacksTheModelCannotFeedNamingTheTensor) {
  using Change = std::function<void(TextPack&)>;
  const struct {
    const char* name;
    Change change;
    const char* line;
  } kCases[] = {
      {"three cache tensors per layer",
       [](TextPack& p) {
         // Removing one cache from each list leaves three caches, which is not two per layer.
         p.prefill_in.pop_back();
         p.decode_in.pop_back();
       },
       "two per layer"},
      {"a value cache of another shape",
       [](TextPack& p) {
         // A head size of 16 against 32. The message names input 6 as a value cache.
         p.prefill_in[6] = Tensor(kFloat16, {1, 64, 2, 16});
       },
       "text_model_prefill input 6 (value cache)"},
      {"a mask narrower than the window",
       [](TextPack& p) {
         // Width 63 against a window of 64.
         p.prefill_in[1] = Tensor(kInt16, {1, 1, 8, 63});
       },
       "text_model_prefill input 1 (mask)"},
      {"a decode mask narrower than the window",
       [](TextPack& p) {
         p.decode_in[1] = Tensor(kInt16, {1, 1, 1, 32});
       },
       "text_model_decode input 1 (mask)"},
      {"float embeddings", [](TextPack& p) { p.prefill_in[0].props.data_type = kFloat32; },
       "text_model_prefill input 0 (embeddings)"},
      {"decode embeddings of another width",
       [](TextPack& p) {
         // Width 64 against the 48 of the prefill embeddings.
         p.decode_in[0] = Tensor(kInt16, {1, 1, 64});
       },
       "text_model_decode input 0 (embeddings)"},
      {"rotary rows of 64",
       [](TextPack& p) {
         // The rotary tables here are 128 wide, so a 64-wide one is refused.
         p.prefill_in[2] = Tensor(kInt16, {1, 1, 8, 64});
       },
       "text_model_prefill input 2 (cosines)"},
      {"float16 logits", [](TextPack& p) { p.prefill_out[0].props.data_type = kFloat16; },
       "text_model_prefill output 0 (logits)"},
      {"decode logits of another vocabulary",
       [](TextPack& p) {
         // 99 logits against the 100 of prefill.
         p.decode_out[0] = Tensor(kInt16, {1, 1, 99});
       },
       "text_model_decode output 0 (logits)"},
      {"no caches", [](TextPack& p) { p.prefill_in.resize(4); },
       "text_model_prefill input 4 (key cache) is missing"},
      {"decode with fewer caches",
       [](TextPack& p) {
         // Prefill keeps its 8 inputs while decode drops to 6, so the counts must match.
         p.decode_in.pop_back();
         p.decode_in.pop_back();
       },
       "text_model_decode has 6 inputs"},
      {"a chunk longer than the window",
       [](TextPack& p) {
         // Build rebuilds both lists with chunk 128, which is longer than the window of 64.
         p.q = 128;
         p.Build();
       },
       "longer than the window"},
      {"a zero dimension", [](TextPack& p) { p.prefill_in[4].props.valid_shape[2] = 0; },
       "input 4 (key cache)"},
  };
  for (const auto& c : kCases) {
    // Each case starts from a fresh pack, so its change is the only fault.
    TextPack pack;
    pack.Build();
    c.change(pack);
    testing::LogCapture log;
    TextShapes shapes;
    EXPECT_EQ(ReadTextShapes(pack.Models(), 128, shapes), -1) << c.name;
    // HasFragment matches part of a logged line, with no tag given.
    EXPECT_TRUE(log.HasFragment(c.line)) << c.name << "\n" << log.Dump();
  }
}

TEST(EncoderShapes, AcceptsTheEncodersTheModelFeedsAndRefusesOthers) {
  const std::vector<zrDNNTensor> patches = {Tensor(kFloat32, {1024, 1176})};
  const std::vector<zrDNNTensor> rows = {Tensor(kFloat32, {256, 48})};
  // Patches are checked by their total count of values, here 1024 * 1176, and the output by its
  // 256 rows of width 48.
  EXPECT_EQ(CheckVisionShapes(patches, rows, 1024 * 1176, 256, 48), 0);
  const AudioShapes audio{128, 200, 100, 50};
  // The four audio numbers reappear as the input dimensions: 128 x 200 features, a frame mask of
  // 200, and a 100 x 100 attention mask. The output has 50 rows of width 48.
  const std::vector<zrDNNTensor> audio_in = {Tensor(kFloat32, {1, 128, 200}),
                                             Tensor(kInt32, {1, 1, 200}),
                                             Tensor(kFloat32, {1, 100, 100})};
  const std::vector<zrDNNTensor> audio_out = {Tensor(kFloat32, {50, 48})};
  EXPECT_EQ(CheckAudioShapes(audio_in, audio_out, audio, 48), 0);

  const struct {
    const char* name;
    std::function<int32_t()> check;
    const char* line;
  } kCases[] = {
      {"patches of another size",
       [&] {
         // 1024 * 1175 = 1203200 values, the count the message reports.
         return CheckVisionShapes({Tensor(kFloat32, {1024, 1175})}, rows, 1024 * 1176, 256, 48);
       },
       "visual input 0 (patches) holds 1203200 values"},
      {"vision rows of another width",
       [&] {
         return CheckVisionShapes(patches, {Tensor(kFloat32, {256, 47})}, 1024 * 1176, 256, 48);
       },
       "visual output 0"},
      {"int16 patches",
       [&] {
         return CheckVisionShapes({Tensor(kInt16, {1024, 1176})}, rows, 1024 * 1176, 256, 48);
       },
       "visual input 0 (patches)"},
      {"an attention mask of 100 x 99",
       [&] {
         // Each case alters a copy, so audio_in stays valid for the later cases.
         auto in = audio_in;
         in[2] = Tensor(kFloat32, {1, 100, 99});
         return CheckAudioShapes(in, audio_out, audio, 48);
       },
       "audio_tower input 2 (attention mask)"},
      {"a float frame mask",
       [&] {
         auto in = audio_in;
         in[1].props.data_type = kFloat32;
         return CheckAudioShapes(in, audio_out, audio, 48);
       },
       "audio_tower input 1 (frame mask)"},
      {"no attention mask",
       [&] {
         auto in = audio_in;
         in.pop_back();
         return CheckAudioShapes(in, audio_out, audio, 48);
       },
       "audio_tower input 2 (attention mask) is missing"},
      {"audio rows of another width",
       [&] {
         return CheckAudioShapes(audio_in, {Tensor(kFloat32, {50, 32})}, audio, 48);
       },
       "audio_tower output 0"},
  };
  for (const auto& c : kCases) {
    testing::LogCapture log;
    EXPECT_EQ(c.check(), -1) << c.name;
    EXPECT_TRUE(log.HasFragment(c.line)) << c.name << "\n" << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
