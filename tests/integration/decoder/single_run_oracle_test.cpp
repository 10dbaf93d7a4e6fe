// One run of each layout and weight type against the NumPy reference: the run's cache window
// holds the reference's own keys and values of the history (the rest of the window holds noise
// that the mask must hide), and the run's logits and new keys and values must be the reference's
// at the same positions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "dnn/zr_runtime.h"
#include "support/product_tolerance.h"

namespace torv::testing {
namespace {

// Tolerances. The reference reads the pack's own stored weights, so the weight type brings no
// error of its own: what differs is float32 arithmetic against float64 (2.5e-6 at most on
// logits of a few units here), the history's keys and values stored in the cache's element type
// (float16 rounds them to 2^-11 relative, int16 at 1/1024 to steps of 0.001; up to 3e-3 on the
// logits), the 16-bit quantised rows of int8 products on AVX-512 VNNI (2^-15 of a block's
// largest input; up to 5e-4 more), the tile unit's float16 products (ProductTolerance), and the
// logits' element type (half a quantisation step).
constexpr double kArithmetic = 2e-5;  // absolute and relative, float32 caches and logits
constexpr double kHalfCache = 4e-3;
constexpr double kInt16Cache = 5e-3;

struct Case {
  const char* name;
  std::string options;  // torv-pack options beyond the network
  bool decode;          // run the decode model, else the prefill model
  double cache_tolerance;
  bool omni;
  std::string network = std::string(kSmallNetwork) + " --chunk 8 --cache 40";
  int64_t history = decode ? 21 : 13;  // rows of the cache window that hold keys
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SingleRunOracleTest : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir_;
};

Sequence MakeSequence(const ModelTensors& m, int64_t n, bool omni, bool embeddings, int64_t hidden,
                      uint32_t seed) {
  std::mt19937 rng(seed);
  Sequence s;
  const int64_t vocab = 80;
  for (int64_t i = 0; i < n; ++i) s.ids.push_back(static_cast<int64_t>(rng() % vocab));
  if (embeddings) {
    const zrDNNTensorProperties& props = m.inputs[0];
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int64_t i = 0; i < n; ++i) {
      std::vector<double> row(static_cast<size_t>(hidden));
      for (double& x : row) x = Stored(props, value(rng));
      s.embeds.push_back(row);
    }
  }
  if (omni) {
    for (int64_t i = 0; i < n; ++i) {
      // Text, then a 2 x 3 image at one time step, then text after the image's largest place.
      int64_t axes[3] = {i, i, i};
      if (i >= 6 && i < 12) {
        axes[0] = 6;
        axes[1] = 6 + (i - 6) / 3;
        axes[2] = 6 + (i - 6) % 3;
      } else if (i >= 12) {
        axes[0] = axes[1] = axes[2] = 9 + (i - 12);
      }
      std::vector<double> cos, sin;
      ThreeAxisRotary(axes, kHeadDim, 10000.0, &cos, &sin);
      for (double& x : cos) x = Stored(m.inputs[2], x);
      for (double& x : sin) x = Stored(m.inputs[3], x);
      s.cos.push_back(cos);
      s.sin.push_back(sin);
    }
  }
  return s;
}

TEST_P(SingleRunOracleTest, LogitsAndNewCacheRowsMatchTheReference) {
  const Case& c = GetParam();
  const std::string pack = dir_.Path("model.zrm");
  std::string output;
  ASSERT_EQ(RunTorvPack(c.network + " --seed 3 " + c.options + " --output " + pack, &output), 0)
      << output;
  LoadedPack loaded(pack);
  ASSERT_TRUE(loaded.ok());
  const std::string name = c.omni ? (c.decode ? "text_model_decode" : "text_model_prefill")
                                  : (c.decode ? "model_decode" : "model_prefill");
  const ModelTensors m = loaded.Model(name);
  const int lead = c.omni ? 4 : 3;
  const zrDNNTensorProperties& mask_props = m.inputs[c.omni ? 1 : 2];
  const int64_t q = mask_props.valid_shape[mask_props.valid_shape_num - 2];
  const int64_t window = mask_props.valid_shape[mask_props.valid_shape_num - 1];
  const int64_t history = c.history;
  const int64_t n = history + q;
  const bool embeddings = c.omni || m.inputs[0].valid_shape_num == 3;
  const int64_t hidden = m.inputs[0].valid_shape[m.inputs[0].valid_shape_num - 1];
  const Sequence seq = MakeSequence(m, n, c.omni, embeddings, hidden, 11);
  WriteReferenceInputs(dir_.Path("ref"), seq, n, c.omni);
  const Reference ref = RunReference("pack " + pack + " --model " + name, dir_.Path("ref"));
  ASSERT_EQ(ref.positions, n);

  OwnTensors t(m);
  std::vector<zrDNNTensor>& outputs = t.outputs;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> noise(-5.0, 5.0);
  auto in = [&](int i) { return t.In(i); };
  for (int64_t r = 0; r < q; ++r) {
    if (embeddings) {
      for (int64_t e = 0; e < hidden; ++e)
        StoreValue(m.inputs[0], in(0), r * hidden + e, seq.embeds[history + r][e]);
    } else {
      StoreValue(m.inputs[0], in(0), r, static_cast<double>(seq.ids[history + r]));
    }
    if (c.omni) {
      for (int64_t d = 0; d < kHeadDim; ++d) {
        StoreValue(m.inputs[2], in(2), r * kHeadDim + d, seq.cos[history + r][d]);
        StoreValue(m.inputs[3], in(3), r * kHeadDim + d, seq.sin[history + r][d]);
      }
    } else {
      StoreValue(m.inputs[1], in(1), r, static_cast<double>(history + r));
    }
    // The history sits just before the run's own rows; each row also sees itself and the rows
    // before it.
    uint8_t* mask = in(c.omni ? 1 : 2);
    for (int64_t col = 0; col < window; ++col) {
      const bool open = col >= window - q - history && col <= window - q + r;
      StoreValue(mask_props, mask, r * window + col, open ? 0.0 : -3.4028235e38);
    }
  }
  // Caches: the window's last `history` rows hold the reference's keys and values (the run reads
  // window row j + q for key j), everything else noise. Auxiliary tensors carry a pattern.
  const int64_t layers = ref.layers, width = ref.heads * ref.dim;
  const int tensors_per_layer = static_cast<int>((m.inputs.size() - lead) / layers);
  for (int64_t l = 0; l < layers; ++l) {
    const int k_in = tensors_per_layer == 3 ? lead + 2 * l : lead + l;
    const int v_in = lead + (tensors_per_layer - 1) * layers + l;
    for (int64_t row = 0; row < window; ++row) {
      const int64_t position = row - (window - history);
      for (int64_t e = 0; e < width; ++e) {
        const bool held = position >= 0;
        StoreValue(m.inputs[k_in], in(k_in), row * width + e,
                   held ? ref.Key(l, position, e) : noise(rng));
        StoreValue(m.inputs[v_in], in(v_in), row * width + e,
                   held ? ref.Value(l, position, e) : noise(rng));
      }
    }
    if (tensors_per_layer == 3) {
      std::memset(in(k_in + 1), 0x5a, m.inputs[k_in + 1].aligned_size);
      std::memset(outputs[k_in + 1 - lead + 1].mem.virt_addr, 0xa5,
                  m.outputs[k_in + 1 - lead + 1].aligned_size);
    }
  }

  ASSERT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);

  const double arithmetic = ProductTolerance(c.options, kArithmetic);
  const double logits_step = m.outputs[0].data_type == 7 ? 0.0 : m.outputs[0].scales[0] / 2;
  const auto* logits = static_cast<const uint8_t*>(outputs[0].mem.virt_addr);
  for (int64_t r = 0; r < q; ++r) {
    ExpectLogitsRow(m.outputs[0], logits, r, ref, history + r,
                    arithmetic + c.cache_tolerance + logits_step, arithmetic, c.name);
  }
  for (int64_t l = 0; l < layers; ++l) {
    const int k_out = tensors_per_layer == 3 ? 1 + 2 * l : 1 + l;
    const int v_out = 1 + (tensors_per_layer - 1) * layers + l;
    const double step = m.outputs[k_out].data_type == 7 ? 0.0 : m.outputs[k_out].scales[0];
    for (int64_t r = 0; r < q; ++r) {
      for (int64_t e = 0; e < width; ++e) {
        const double k_want = ref.Key(l, history + r, e);
        const double v_want = ref.Value(l, history + r, e);
        const double k_tol = arithmetic * (1 + std::fabs(k_want)) + c.cache_tolerance + step;
        ASSERT_NEAR(LoadValue(m.outputs[k_out], outputs[k_out].mem.virt_addr, r * width + e),
                    k_want, k_tol)
            << "layer " << l << " new key row " << r << " element " << e;
        ASSERT_NEAR(LoadValue(m.outputs[v_out], outputs[v_out].mem.virt_addr, r * width + e),
                    v_want, arithmetic * (1 + std::fabs(v_want)) + c.cache_tolerance + step)
            << "layer " << l << " new value row " << r << " element " << e;
      }
    }
    if (tensors_per_layer == 3) {
      const int aux_in = lead + 2 * static_cast<int>(l) + 1;
      const auto* aux_out = static_cast<const uint8_t*>(outputs[aux_in - lead + 1].mem.virt_addr);
      for (uint64_t b = 0; b < m.inputs[aux_in].aligned_size; ++b) ASSERT_EQ(in(aux_in)[b], 0x5a);
      for (uint64_t b = 0; b < m.outputs[aux_in - lead + 1].aligned_size; ++b)
        ASSERT_EQ(aux_out[b], 0xa5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SingleRunOracleTest,
    ::testing::Values(
        Case{"QwenFloat32Prefill", "--weights float32 --cache-type float32 --logits-align 16",
             false, 0.0, false},
        Case{"QwenFloat16Decode", "--weights float16", true, kHalfCache, false},
        Case{"QwenInt8PrefillInt16Cache", "--weights int8 --cache-type int16 --mask-type float16",
             false, kInt16Cache, false},
        Case{"QwenEmbeddingsTiedLmFlag",
             "--weights float16 --tied --qkv-bias --embeddings-input --lm-flag "
             "--embeddings-type int16 --cache-type float32",
             false, 0.0, false},
        Case{"SlidingFloat32Prefill", "--layout sliding --weights float32 --cache-type float32",
             false, 0.0, false},
        Case{"SlidingFloat16DecodeLmFlag", "--layout sliding --weights float16 --lm-flag", true,
             kHalfCache, false},
        Case{"SlidingInt8Prefill", "--layout sliding --weights int8 --qkv-bias --output-bias",
             false, kHalfCache, false},
        Case{"OmniFloat32Prefill", "--layout omni_text --weights float32 --cache-type float32",
             false, 0.0, true},
        Case{"OmniFloat16Decode", "--layout omni_text --weights float16", true, kHalfCache, true},
        Case{"OmniInt8Prefill", "--layout omni_text --weights int8 --tied", false, kHalfCache,
             true},
        // Three query heads per key-value head: attention takes a group's heads together, in
        // blocks of rows that do not divide the chunk.
        Case{"QwenGroupsOfThreeOnThePool", "--weights float32 --cache-type float32", false, 0.0,
             false,
             "--random --hidden 96 --layers 2 --heads 6 --kv-heads 2 --ffn 128 --vocab 80 "
             "--chunk 32 --cache 512",
             300},
        // Chunks of 32 rows: the int8 products run in blocks of 16 rows, on the AMX tile unit
        // where the machine has one.
        Case{"QwenInt8PrefillInBlocksOfSixteenRows", "--weights int8", false, kHalfCache, false,
             "--random --hidden 96 --layers 2 --heads 6 --kv-heads 2 --ffn 128 --vocab 80 "
             "--chunk 32 --cache 512",
             300},
        // A window long enough that gathering the keys and attending run on the shared pool.
        Case{"QwenLongWindowOnThePool", "--weights float16 --cache-type float32", false, 0.0, false,
             "--random --hidden 128 --layers 2 --heads 4 --kv-heads 2 --ffn 192 --vocab 80 "
             "--chunk 64 --cache 1024",
             700},
        // Heads of one whole panel over a float16 cache: the values' product reads the cached
        // rows in place and the run's new rows after them.
        Case{"QwenValuesInPlaceDecode", "--weights float16", true, kHalfCache, false,
             "--random --hidden 128 --layers 2 --heads 4 --kv-heads 2 --ffn 192 --vocab 80 "
             "--chunk 64 --cache 1024",
             700},
        Case{"QwenValuesInPlacePrefill", "--weights float16", false, kHalfCache, false,
             "--random --hidden 128 --layers 2 --heads 4 --kv-heads 2 --ffn 192 --vocab 80 "
             "--chunk 64 --cache 1024",
             700}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
