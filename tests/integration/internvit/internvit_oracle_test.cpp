// One run of the internvit kind for tiles of several sizes and patch sizes, weight types and I/O
// element types, against the NumPy reference (tests/reference/vision_reference.py), which reads
// the pack by itself and computes in float64 as InternVL's modelling code does.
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

// Tolerances. The reference reads the pack's own stored weights and the pixels as stored, so
// neither brings an error of its own. What differs is float32 arithmetic against float64: sums of
// up to a few thousand products, softmax over up to a thousand keys, and LayerNorms that divide by
// a standard deviation (1.0e-6 of the outputs' magnitude seen on every instruction set); on
// AVX-512 VNNI, the int8 products' 16-bit quantised rows (2^-15 of a block's largest input;
// 6.2e-5 seen); on the tile unit, the float16 products' bfloat16 parts (ProductTolerance). The
// output's element type adds its rounding: half a step for integers (after saturation), 2^-11
// relative for float16.
constexpr double kArithmetic = 1e-5;
constexpr double kInt8Products = 5e-4;

struct Case {
  const char* name;
  std::string options;  // torv-pack options beyond --kind internvit --random
  double tolerance = kArithmetic;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InternVitOracleTest : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir_;
};

// What the reference's real value becomes when stored in the output's element type: integers
// saturate at their range (with the scale), float16 at its largest finite value.
double Saturated(const zrDNNTensorProperties& props, double value) {
  const double scale = props.scales[0];
  switch (props.data_type) {
    case 2: return std::clamp(value, -128 * scale, 127 * scale);
    case 5: return std::clamp(value, -32768 * scale, 32767 * scale);
    case 4: return std::clamp(value, -65504.0, 65504.0);
    default: return value;
  }
}

// How far a stored value may lie from the real value it rounds, beyond the arithmetic.
double RoundingStep(const zrDNNTensorProperties& props, double value) {
  switch (props.data_type) {
    case 2:
    case 5: return props.scales[0] / 2;
    case 4: return std::fabs(value) * 0x1p-11;
    default: return 0.0;
  }
}

TEST_P(InternVitOracleTest, EmbeddingsOfATileMatchTheReference) {
  const Case& c = GetParam();
  const std::string pack = dir_.Path("vision.zrm");
  std::string output;
  ASSERT_EQ(
      RunTorvPack("--kind internvit --random --seed 5 " + c.options + " --output " + pack, &output),
      0)
      << output;
  LoadedPack loaded(pack);
  ASSERT_TRUE(loaded.ok());
  const ModelTensors m = loaded.Model("internvit");
  ASSERT_EQ(m.inputs.size(), 1u);
  ASSERT_EQ(m.outputs.size(), 1u);
  const zrDNNTensorProperties& in = m.inputs[0];
  const zrDNNTensorProperties& out = m.outputs[0];
  const int64_t size = in.valid_shape[2];
  const int64_t rows = out.valid_shape[0], width = out.valid_shape[1];

  // Pixels as the preprocessor normalises them (a channel's values spread around its mean over
  // its standard deviation), stored in the input's type; the reference gets what was stored.
  OwnTensors t(m);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pixel(-2.1, 2.6);
  std::vector<double> stored(static_cast<size_t>(3 * size * size));
  for (size_t i = 0; i < stored.size(); ++i) {
    StoreValue(in, t.In(0), static_cast<int64_t>(i), pixel(rng));
    stored[i] = LoadValue(in, t.In(0), static_cast<int64_t>(i));
  }
  const std::string pixels = dir_.Path("pixels.npy"), result = dir_.Path("reference.npy");
  ASSERT_TRUE(WriteNpy<double>(pixels, {3, size, size}, stored));
  const std::string command = std::string(TORV_REFERENCE_PYTHON) + " " + TORV_REFERENCE_DIR +
                              "/vision_reference.py " + pack + " --model internvit --pixels " +
                              pixels + " --out " + result;
  ASSERT_EQ(RunCommand(command, &output), 0) << command << "\n" << output;
  const NpyArray ref = ReadNpy(result);
  ASSERT_EQ(ref.shape, (std::vector<int64_t>{rows, width})) << output;

  ASSERT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);
  const double tolerance = ProductTolerance(c.options, c.tolerance);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t e = 0; e < width; ++e) {
      const double want = ref.values[r * width + e];
      const double got = LoadValue(out, t.Out(0), r * width + e);
      ASSERT_NEAR(got, Saturated(out, want),
                  tolerance * (1 + std::fabs(want)) + RoundingStep(out, want))
          << c.name << ": row " << r << " column " << e;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, InternVitOracleTest,
    ::testing::Values(
        // 4 x 4 patches of 14: 17 tokens, 4 output rows; an epsilon large enough to count.
        Case{"Float32Tile56Patch14",
             "--image-size 56 --patch 14 --vit-hidden 64 --vit-heads 4 --vit-layers 2 "
             "--llm-hidden 48 --weights float32 --norm-eps 0.05"},
        // 8 x 8 patches of 8 in three heads of 32: 65 tokens (three key panels), 16 rows; half
        // precision in and out.
        Case{"Float16Tile64Patch8HalfInAndOut",
             "--image-size 64 --patch 8 --vit-hidden 96 --vit-heads 3 --vit-ffn 200 "
             "--vit-layers 2 --llm-hidden 80 --weights float16 --pixels-type float16 "
             "--output-type float16"},
        // 16 x 16 patches of 6: 257 tokens in blocks of attention rows and on the pool, 64 rows
        // quantised to int8 as a language model's int8 embeddings input.
        Case{"Int8Tile96Patch6Int8Output",
             "--image-size 96 --patch 6 --vit-hidden 64 --vit-heads 2 --vit-layers 3 "
             "--llm-hidden 64 --weights int8 --output-type int8",
             kInt8Products},
        // The engine's tile: 448 pixels in patches of 14, 1025 tokens, 256 rows, int16 output.
        Case{"Float16DefaultTileInt16Output",
             "--vit-hidden 64 --vit-heads 2 --vit-layers 1 --llm-hidden 64 --weights float16 "
             "--output-type int16"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
