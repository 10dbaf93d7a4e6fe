// One run of each omni encoder kind for several shapes and weight types against its NumPy
// reference (tests/reference/vision_reference.py, audio_reference.py), which reads the pack by
// itself and computes in float64 as the Qwen2-VL and Qwen2-Audio modelling code does: the vision
// encoder on blocks of patches laid out as the engine lays them out, the audio encoder on chunks
// whose tail frames are padding, with the engine's frame mask and additive attention mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dnn/zr_runtime.h"
#include "support/decoder_harness.h"
#include "support/npy.h"
#include "support/product_tolerance.h"

namespace torv::testing {
namespace {

// Tolerances, relative to 1 + |value|. The references read the pack's own stored weights and
// the inputs as stored, so neither brings an error of its own. What differs is float32
// arithmetic against float64: sums of up to a thousand products, softmax over up to a thousand
// keys, LayerNorms that divide by a standard deviation, rotary angles rounded to float32, and
// the vector units' erf polynomial (within 1.5e-7); on AVX-512 VNNI, the int8 products' 16-bit
// quantised rows (2^-15 of a block's largest input); on the tile unit, the float16 products'
// bfloat16 parts (ProductTolerance). The outputs are float32, as the engine reads them.
constexpr double kArithmetic = 1e-5;
constexpr double kInt8Products = 5e-4;

// The engine closes an audio chunk's padding frames with this additive mask value.
constexpr double kClosedAudioMask = -512.0;

struct Case {
  const char* name;
  std::string options;       // torv-pack options beyond --kind K --random
  int64_t valid_frames = 0;  // audio: frames of the chunk that are not padding
  double tolerance = kArithmetic;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OmniEncoderOracleTest : public ::testing::TestWithParam<Case> {
 protected:
  // Writes the pack of this kind and the case's options, and loads its model.
  std::string Pack(const char* kind) {
    const std::string pack = dir_.Path("encoder.zrm");
    std::string output;
    EXPECT_EQ(RunTorvPack(std::string("--kind ") + kind + " --random --seed 5 " +
                              GetParam().options + " --output " + pack,
                          &output),
              0)
        << output;
    return pack;
  }

  // Runs the reference script with these arguments and returns its result.
  NpyArray Reference(const std::string& script, const std::string& args) {
    const std::string result = dir_.Path("reference.npy");
    const std::string command = std::string(TORV_REFERENCE_PYTHON) + " " + TORV_REFERENCE_DIR +
                                "/" + script + " " + args + " --out " + result;
    std::string output;
    EXPECT_EQ(RunCommand(command, &output), 0) << command << "\n" << output;
    return ReadNpy(result);
  }

  // Stores values drawn from [low, high] into input i and returns them as stored.
  static std::vector<double> Fill(const ModelTensors& m, OwnTensors* t, size_t i, double low,
                                  double high, uint32_t seed) {
    const zrDNNTensorProperties& p = m.inputs[i];
    int64_t count = 1;
    for (uint32_t d = 0; d < p.valid_shape_num; ++d) count *= p.valid_shape[d];
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(low, high);
    std::vector<double> stored(static_cast<size_t>(count));
    for (int64_t e = 0; e < count; ++e) {
      StoreValue(p, t->In(i), e, value(rng));
      stored[static_cast<size_t>(e)] = LoadValue(p, t->In(i), e);
    }
    return stored;
  }

  static void ExpectOutputNear(const ModelTensors& m, const OwnTensors& t, const NpyArray& ref,
                               double tolerance) {
    const zrDNNTensorProperties& out = m.outputs[0];
    const int64_t rows = out.valid_shape[0], width = out.valid_shape[1];
    ASSERT_EQ(ref.shape, (std::vector<int64_t>{rows, width}));
    tolerance = ProductTolerance(GetParam().options, tolerance);
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t e = 0; e < width; ++e) {
        const double want = ref.values[r * width + e];
        ASSERT_NEAR(LoadValue(out, t.Out(0), r * width + e), want,
                    tolerance * (1 + std::fabs(want)))
            << GetParam().name << ": row " << r << " column " << e;
      }
    }
  }

  TempDir dir_;
};

class OmniVisionOracleTest : public OmniEncoderOracleTest {};
class OmniAudioOracleTest : public OmniEncoderOracleTest {};

TEST_P(OmniVisionOracleTest, EmbeddingsOfABlockOfPatchesMatchTheReference) {
  const std::string pack = Pack("omni_vision");
  LoadedPack loaded(pack);
  ASSERT_TRUE(loaded.ok());
  const ModelTensors m = loaded.Model("visual");
  ASSERT_EQ(m.inputs.size(), 1u);
  OwnTensors t(m);
  // Patches of normalised pixels, which spread around 0 by about two deviations.
  const std::vector<double> stored = Fill(m, &t, 0, -1.8, 2.1, 7);
  const std::string patches = dir_.Path("patches.npy");
  ASSERT_TRUE(
      WriteNpy<double>(patches, {m.inputs[0].valid_shape[0], m.inputs[0].valid_shape[1]}, stored));
  const NpyArray ref =
      Reference("vision_reference.py", pack + " --model visual --pixels " + patches);
  ASSERT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);
  ExpectOutputNear(m, t, ref, GetParam().tolerance);
}

TEST_P(OmniAudioOracleTest, EmbeddingsOfAChunkMatchTheReference) {
  const Case& c = GetParam();
  const std::string pack = Pack("omni_audio");
  LoadedPack loaded(pack);
  ASSERT_TRUE(loaded.ok());
  const ModelTensors m = loaded.Model("audio_tower");
  ASSERT_EQ(m.inputs.size(), 3u);
  const int64_t bins = m.inputs[0].valid_shape[1], frames = m.inputs[0].valid_shape[2];
  const int64_t convolved = m.inputs[2].valid_shape[1];
  OwnTensors t(m);
  // Log-mel features after the front end's (x + 4) / 4, zero past the clip as the engine pads.
  std::vector<double> mel = Fill(m, &t, 0, -0.9, 1.6, 11);
  for (int64_t b = 0; b < bins; ++b) {
    for (int64_t f = c.valid_frames; f < frames; ++f) {
      StoreValue(m.inputs[0], t.In(0), b * frames + f, 0.0);
      mel[static_cast<size_t>(b * frames + f)] = 0.0;
    }
  }
  std::vector<int64_t> frame_mask(static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f) {
    frame_mask[static_cast<size_t>(f)] = f < c.valid_frames ? 1 : 0;
    StoreValue(m.inputs[1], t.In(1), f, static_cast<double>(frame_mask[static_cast<size_t>(f)]));
  }
  // The engine opens the block of the valid frames after the stride-2 convolution.
  const int64_t open = std::min(convolved, (c.valid_frames - 1) / 2 + 1);
  std::vector<double> attention(static_cast<size_t>(convolved * convolved));
  for (int64_t q = 0; q < convolved; ++q) {
    for (int64_t k = 0; k < convolved; ++k) {
      const double v = q < open && k < open ? 0.0 : kClosedAudioMask;
      attention[static_cast<size_t>(q * convolved + k)] = v;
      StoreValue(m.inputs[2], t.In(2), q * convolved + k, v);
    }
  }
  const std::string mel_file = dir_.Path("mel.npy"), frames_file = dir_.Path("frames.npy"),
                    mask_file = dir_.Path("mask.npy");
  ASSERT_TRUE(WriteNpy<double>(mel_file, {bins, frames}, mel));
  ASSERT_TRUE(WriteNpy<int64_t>(frames_file, {frames}, frame_mask));
  ASSERT_TRUE(WriteNpy<double>(mask_file, {convolved, convolved}, attention));
  const NpyArray ref = Reference(
      "audio_reference.py", pack + " --model audio_tower --mel " + mel_file + " --frame-mask " +
                                frames_file + " --attention-mask " + mask_file);
  ASSERT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);
  ExpectOutputNear(m, t, ref, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, OmniVisionOracleTest,
    ::testing::Values(
        // 4 x 4 patches of 2 (24 values each), one merge row of windows per two grid rows;
        // an epsilon large enough to count.
        Case{"Float32Grid4Patch2",
             "--grid 4 --patch 2 --vit-hidden 32 --vit-heads 2 --vit-layers 2 --llm-hidden 24 "
             "--weights float32 --norm-eps 0.05"},
        // 8 x 8 patches of 4 in three heads of 32.
        Case{"Float16Grid8Patch4ThreeHeads",
             "--grid 8 --patch 4 --vit-hidden 96 --vit-heads 3 --vit-ffn 200 --vit-layers 2 "
             "--llm-hidden 80 --weights float16"},
        // 12 x 12 patches of 3: 144 rows in blocks of attention rows and on the pool.
        Case{"Int8Grid12Patch3",
             "--grid 12 --patch 3 --vit-hidden 64 --vit-heads 2 --vit-layers 3 --llm-hidden 64 "
             "--weights int8",
             0, kInt8Products},
        // The engine's block: [1024, 1176] patches, 256 rows.
        Case{"Float16EngineBlock",
             "--vit-hidden 32 --vit-heads 2 --vit-layers 1 --llm-hidden 64 --weights float16"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Chunks, OmniAudioOracleTest,
    ::testing::Values(
        // Every frame valid: the mask opens everything.
        Case{"Float32Mel16Frames20AllValid",
             "--mel-bins 16 --frames 20 --audio-hidden 32 --audio-heads 2 --llm-hidden 24 "
             "--weights float32 --norm-eps 0.05",
             20},
        // 33 frames: 17 after the stride-2 convolution, the odd last one left out of the pool;
        // 21 valid.
        Case{"Float16Mel24Frames33OddTail",
             "--mel-bins 24 --frames 33 --audio-hidden 48 --audio-heads 3 --audio-ffn 100 "
             "--llm-hidden 40 --weights float16",
             21},
        // A short tail chunk: 10 of 64 frames valid.
        Case{"Int8Mel40Frames64ShortTail",
             "--mel-bins 40 --frames 64 --audio-hidden 64 --audio-heads 4 --audio-layers 3 "
             "--llm-hidden 64 --weights int8",
             10, kInt8Products},
        // The engine's chunk of 128 x 200 features holding one second of sound (100 frames).
        Case{"Float16EngineChunkOfOneSecond",
             "--audio-hidden 32 --audio-heads 2 --audio-layers 1 --llm-hidden 64 "
             "--weights float16",
             100}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
