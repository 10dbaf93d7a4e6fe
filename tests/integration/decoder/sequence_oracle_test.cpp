// Whole conversations driven the way the engine's models drive a pack: chunked prefill (short last
// chunks for Qwen, left padding for the sliding and omni models), then single-token decode
// steps, with the cache windows moved only by re-pointing tensor descriptors, exactly as the
// Qwen model (regions shared by prefill and decode), the DeepSeek/InternLM models (sliding
// windows in buffers of three windows) and the omni text model move them. At every step, every
// real row's logits must be the reference's logits of the full sequence run without a cache.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "dnn/zr_runtime.h"

namespace torv::testing {
namespace {

// Tolerances as in the one-run test; the history here is the executor's own, stored in the
// cache's element type run after run (up to 3.4e-3 on the logits with float16 caches).
constexpr double kArithmetic = 2e-5;
constexpr double kHalfCache = 5e-3;

constexpr int64_t kHidden = 64;
constexpr double kLowest = -3.4028235e38;  // the engine's FillLowset of a float32 mask

struct SequenceCase {
  const char* name;
  std::string options;
  double tolerance;  // beyond kArithmetic and half a logits step
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// The descriptors of one model: the runtime's properties with memory the driver assigns.
struct Descriptors {
  ModelTensors model;
  std::vector<zrDNNTensor> inputs, outputs;

  explicit Descriptors(ModelTensors m) : model(std::move(m)) {
    for (const zrDNNTensorProperties& p : model.inputs) inputs.push_back({{}, p});
    for (const zrDNNTensorProperties& p : model.outputs) outputs.push_back({{}, p});
  }
  uint8_t* In(size_t i) const { return static_cast<uint8_t*>(inputs[i].mem.virt_addr); }
};

// Memory at an element offset of a descriptor's memory, as the engine's MovePtr computes it.
void Move(zrDNNTensor* t, int64_t elements) {
  t->mem.virt_addr = static_cast<uint8_t*>(t->mem.virt_addr) +
                     elements * static_cast<int64_t>(ElementBytes(t->props.data_type));
}

class SequenceOracleTest : public ::testing::TestWithParam<SequenceCase> {
 protected:
  // Builds the pack; false (with a failure) when torv-pack refuses.
  bool Build(const std::string& layout_options) {
    pack_ = dir_.Path("model.zrm");
    std::string output;
    const int status = RunTorvPack(std::string(kSmallNetwork) + " --seed 9 " + layout_options +
                                       " " + GetParam().options + " --output " + pack_,
                                   &output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
  }

  double Tolerance(const zrDNNTensorProperties& logits) const {
    const double step = logits.data_type == 7 ? 0.0 : logits.scales[0] / 2;
    return kArithmetic + GetParam().tolerance + step;
  }

  void Run(Descriptors* d) { ASSERT_EQ(RunOnce(d->model.handle, &d->inputs, &d->outputs), ZR_OK); }

  TempDir dir_;
  std::string pack_;
  std::vector<std::unique_ptr<DeviceMemory>> memory_;
};

zrDTXSysMem Allocate(std::vector<std::unique_ptr<DeviceMemory>>* memory, uint64_t size) {
  memory->push_back(std::make_unique<DeviceMemory>(size));
  return memory->back()->mem();
}

// ---- Qwen: one pool, shared regions of two windows, windows advanced by the rows written ----

class QwenSequenceTest : public SequenceOracleTest {};

TEST_P(QwenSequenceTest, EveryStepMatchesTheFullSequence) {
  ASSERT_TRUE(Build("--chunk 8 --cache 48"));
  LoadedPack loaded(pack_);
  ASSERT_TRUE(loaded.ok());
  Descriptors prefill(loaded.Model("model_prefill"));
  Descriptors decode(loaded.Model("model_decode"));
  const int64_t q = prefill.model.inputs[2].valid_shape[0];
  const int64_t c = prefill.model.inputs[2].valid_shape[1];
  const zrDNNTensorProperties& cache = prefill.model.inputs[3];
  const int64_t t = cache.valid_shape[1] * cache.valid_shape[2];  // elements of one position
  const int64_t w = c * t;                                        // a window
  const size_t n_inputs = prefill.inputs.size();
  const bool three = GetParam().options.find("--lm-flag") != std::string::npos;
  const int64_t num_layer = static_cast<int64_t>(n_inputs - 3) / (three ? 3 : 2);

  // The engine's AllocTensorMem: inputs 0-2 and output 0 of each model, then one region of twice
  // the cache tensor per cache input, shared by both models' input j + 2 and output j.
  uint64_t offset = 0;
  std::vector<std::pair<zrDNNTensor*, uint64_t>> placed;
  for (Descriptors* d : {&prefill, &decode}) {
    for (size_t i = 0; i < 3; ++i) {
      placed.push_back({&d->inputs[i], offset});
      offset += d->inputs[i].props.aligned_size;
    }
    placed.push_back({&d->outputs[0], offset});
    offset += d->outputs[0].props.aligned_size;
  }
  for (size_t j = 1; j + 2 < n_inputs; ++j) {
    for (Descriptors* d : {&prefill, &decode}) {
      placed.push_back({&d->inputs[j + 2], offset});
      placed.push_back({&d->outputs[j], offset});
    }
    offset += 2 * prefill.inputs[j + 2].props.aligned_size;
  }
  const zrDTXSysMem pool = Allocate(&memory_, offset);
  for (auto& [tensor, at] : placed) {
    tensor->mem = {pool.phy_addr + at, static_cast<uint8_t*>(pool.virt_addr) + at,
                   tensor->props.aligned_size};
  }
  // The key and value pairs (input, output) of every layer.
  std::vector<std::pair<int, int>> pairs;
  for (int64_t i = 0; i < num_layer; ++i) {
    pairs.push_back(three ? std::pair<int, int>(3 + 2 * i, 1 + 2 * i)
                          : std::pair<int, int>(3 + i, 1 + i));
    pairs.push_back(three ? std::pair<int, int>(3 + 2 * num_layer + i, 1 + 2 * num_layer + i)
                          : std::pair<int, int>(3 + num_layer + i, 1 + num_layer + i));
  }
  // ResetSharedCacheIndex: output windows W after the input windows.
  for (auto [in, out] : pairs) {
    for (Descriptors* d : {&prefill, &decode}) Move(&d->outputs[out], w);
  }
  auto update_kv_cache = [&](int64_t rows) {
    for (auto [in, out] : pairs) {
      for (Descriptors* d : {&prefill, &decode}) {
        Move(&d->inputs[in], rows * t);
        Move(&d->outputs[out], rows * t);
      }
    }
  };

  // Two requests of one conversation: prompt, answer, prompt, answer.
  std::mt19937 rng(21);
  const std::vector<std::pair<int64_t, int64_t>> turns = {{19, 6}, {10, 5}};
  Sequence seq;
  for (const auto& [prompt, answer] : turns) {
    for (int64_t i = 0; i < prompt + answer; ++i) seq.ids.push_back(rng() % 80);
  }
  const auto total = static_cast<int64_t>(seq.ids.size());
  WriteReferenceInputs(dir_.Path("ref"), seq, total, false);
  const Reference ref = RunReference("pack " + pack_ + " --model model_prefill", dir_.Path("ref"));
  ASSERT_EQ(ref.positions, total);

  int64_t processed = 0;  // token_processed_this_session_
  for (const auto& [prompt, answer] : turns) {
    for (int64_t done = 0; done < prompt;) {
      const int64_t m = std::min(q, prompt - done);
      std::memset(prefill.In(0), 0, prefill.inputs[0].props.aligned_size);
      std::memset(prefill.In(1), 0, prefill.inputs[1].props.aligned_size);
      for (int64_t j = 0; j < m; ++j) {
        StoreValue(prefill.inputs[0].props, prefill.In(0), j,
                   static_cast<double>(seq.ids[processed + j]));
        StoreValue(prefill.inputs[1].props, prefill.In(1), j, static_cast<double>(processed + j));
      }
      for (int64_t r = 0; r < q; ++r) {
        for (int64_t col = 0; col < c; ++col) {
          const int64_t start = c - processed - q;
          const bool open = col >= start && col < start + processed + std::min(r + 1, m);
          StoreValue(prefill.inputs[2].props, prefill.In(2), r * c + col, open ? 0.0 : kLowest);
        }
      }
      Run(&prefill);
      for (int64_t r = 0; r < m; ++r) {
        ExpectLogitsRow(prefill.outputs[0].props,
                        static_cast<uint8_t*>(prefill.outputs[0].mem.virt_addr), r, ref,
                        processed + r, Tolerance(prefill.outputs[0].props), kArithmetic,
                        "prefill chunk at " + std::to_string(processed));
        if (HasFatalFailure()) return;
      }
      update_kv_cache(m);
      done += m;
      processed += m;
    }
    for (int64_t step = 0; step < answer; ++step) {
      StoreValue(decode.inputs[0].props, decode.In(0), 0, static_cast<double>(seq.ids[processed]));
      StoreValue(decode.inputs[1].props, decode.In(1), 0, static_cast<double>(processed));
      for (int64_t col = 0; col < c; ++col) {
        StoreValue(decode.inputs[2].props, decode.In(2), col,
                   col >= c - 1 - processed ? 0.0 : kLowest);
      }
      Run(&decode);
      ExpectLogitsRow(decode.outputs[0].props,
                      static_cast<uint8_t*>(decode.outputs[0].mem.virt_addr), 0, ref, processed,
                      Tolerance(decode.outputs[0].props), kArithmetic,
                      "decode at " + std::to_string(processed));
      if (HasFatalFailure()) return;
      update_kv_cache(1);
      ++processed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packs, QwenSequenceTest,
    ::testing::Values(SequenceCase{"Float32", "--weights float32 --cache-type float32", 0.0},
                      SequenceCase{"Int8HalfCachePaddedLogitsLmFlag",
                                   "--weights int8 --logits-align 32 --lm-flag --mask-type float16",
                                   kHalfCache}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
      return std::string(info.param.name);
    });

// ---- Pair layout (sliding and omni models): buffers of three windows ----------------------

// The model manager's pair layout: the leading inputs and output 0 of each model own their
// memory; every further input k shares a buffer of three windows with output k - lead + 1, of
// both models, all starting at the buffer's start.
void PairLayout(Descriptors* a, Descriptors* b, size_t lead,
                std::vector<std::unique_ptr<DeviceMemory>>* memory) {
  for (Descriptors* d : {a, b}) {
    for (size_t i = 0; i < lead; ++i)
      d->inputs[i].mem = Allocate(memory, d->inputs[i].props.aligned_size);
    d->outputs[0].mem = Allocate(memory, d->outputs[0].props.aligned_size);
  }
  for (size_t k = lead; k < b->inputs.size(); ++k) {
    zrDTXSysMem shared = Allocate(memory, 3 * b->inputs[k].props.aligned_size);
    shared.size = b->inputs[k].props.aligned_size;
    for (Descriptors* d : {a, b}) {
      d->inputs[k].mem = shared;
      d->outputs[k - lead + 1].mem = shared;
    }
  }
}

// The key and value (input, output) pairs of every layer, which slide; auxiliary tensors do not.
std::vector<std::pair<int, int>> SlidingPairs(size_t n_inputs, int lead, bool three) {
  const int layers = static_cast<int>(n_inputs - lead) / (three ? 3 : 2);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < layers; ++i) {
    const int k = three ? lead + 2 * i : lead + i;
    const int v = lead + (three ? 2 : 1) * layers + i;
    pairs.push_back({k, k - lead + 1});
    pairs.push_back({v, v - lead + 1});
  }
  return pairs;
}

// Before each run: every new-key and new-value output becomes a copy of its input's descriptor,
// moved one window on, so that the run writes just behind the window.
void AimOutputs(Descriptors* d, const std::vector<std::pair<int, int>>& pairs,
                int64_t window_elements) {
  for (auto [in, out] : pairs) {
    d->outputs[out] = d->inputs[in];
    Move(&d->outputs[out], window_elements);
  }
}

// After each run: both models' input windows slide by the rows run.
void Slide(Descriptors* a, Descriptors* b, const std::vector<std::pair<int, int>>& pairs,
           int64_t elements) {
  for (auto [in, out] : pairs) {
    Move(&a->inputs[in], elements);
    Move(&b->inputs[in], elements);
  }
}

// One run as the sliding and omni models make it: the new-key and new-value outputs aimed behind
// the windows, the logits of every real row checked against the reference (row r holds position
// first + r; a negative position is padding), then both models' windows slid by the rows run
// (`t` elements per position).
void SlidingStep(Descriptors* run, Descriptors* other,
                 const std::vector<std::pair<int, int>>& pairs, int64_t window, int64_t t,
                 int64_t rows, int64_t first, const Reference& ref, double tolerance,
                 const std::string& where) {
  AimOutputs(run, pairs, window * t);
  ASSERT_EQ(RunOnce(run->model.handle, &run->inputs, &run->outputs), ZR_OK) << where;
  for (int64_t r = 0; r < rows; ++r) {
    if (first + r < 0) continue;
    ExpectLogitsRow(run->outputs[0].props, static_cast<uint8_t*>(run->outputs[0].mem.virt_addr), r,
                    ref, first + r, tolerance, kArithmetic, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  Slide(run, other, pairs, rows * t);
}

class SlidingSequenceTest : public SequenceOracleTest {};

TEST_P(SlidingSequenceTest, EveryStepMatchesTheFullSequence) {
  ASSERT_TRUE(Build("--layout sliding --chunk 8 --cache 48"));
  LoadedPack loaded(pack_);
  ASSERT_TRUE(loaded.ok());
  Descriptors prefill(loaded.Model("model_prefill"));
  Descriptors decode(loaded.Model("model_decode"));
  PairLayout(&prefill, &decode, 3, &memory_);
  const bool three = GetParam().options.find("--lm-flag") != std::string::npos;
  const std::vector<std::pair<int, int>> pairs = SlidingPairs(prefill.inputs.size(), 3, three);
  const int64_t q = prefill.model.inputs[2].valid_shape[0];
  const int64_t c = prefill.model.inputs[2].valid_shape[1];
  const int64_t t = prefill.model.inputs[3].valid_shape[1] * prefill.model.inputs[3].valid_shape[2];
  constexpr int64_t kPadId =
      2;  // InternLM's padding id (DeepSeek's 151643 lies past this vocabulary)
  constexpr double kClosed = -512.0;

  // Two requests; each prefill opens only its own tokens, positions restart at 0.
  std::mt19937 rng(33);
  for (const auto& [prompt, answer] : std::vector<std::pair<int64_t, int64_t>>{{13, 5}, {11, 4}}) {
    Sequence seq;
    for (int64_t i = 0; i < prompt + answer; ++i) seq.ids.push_back(rng() % 80);
    const std::string ref_dir = dir_.Path("ref" + std::to_string(prompt));
    WriteReferenceInputs(ref_dir, seq, prompt + answer, false);
    const Reference ref = RunReference("pack " + pack_ + " --model model_prefill", ref_dir);
    ASSERT_EQ(ref.positions, prompt + answer);

    // PreparePrefill*: the prompt right-aligned in whole chunks; the full mask has one column per
    // key the chunks can see; chunk i takes its rows and the columns from i * chunk on.
    const int64_t chunks = (prompt + q - 1) / q;
    const int64_t pad = chunks * q - prompt;
    const int64_t full = c + q * (chunks - 1);
    for (int64_t i = 0; i < chunks; ++i) {
      for (int64_t r = 0; r < q; ++r) {
        const int64_t k = i * q + r - pad;  // token of this row, negative for padding
        StoreValue(prefill.inputs[0].props, prefill.In(0), r,
                   static_cast<double>(k >= 0 ? seq.ids[k] : kPadId));
        StoreValue(prefill.inputs[1].props, prefill.In(1), r, static_cast<double>(k >= 0 ? k : 1));
        for (int64_t col = 0; col < c; ++col) {
          const int64_t f = i * q + col;  // column of the full mask
          const bool open = k >= 0 && f >= full - prompt && f <= full - prompt + k;
          StoreValue(prefill.inputs[2].props, prefill.In(2), r * c + col, open ? 0.0 : kClosed);
        }
      }
      SlidingStep(&prefill, &decode, pairs, c, t, q, i * q - pad, ref,
                  Tolerance(prefill.outputs[0].props), "prefill chunk " + std::to_string(i));
      if (HasFatalFailure()) return;
    }
    for (int64_t processed = prompt; processed < prompt + answer; ++processed) {
      StoreValue(decode.inputs[0].props, decode.In(0), 0, static_cast<double>(seq.ids[processed]));
      StoreValue(decode.inputs[1].props, decode.In(1), 0, static_cast<double>(processed));
      for (int64_t col = 0; col < c; ++col) {
        StoreValue(decode.inputs[2].props, decode.In(2), col,
                   col >= c - processed - 1 ? 0.0 : kClosed);
      }
      SlidingStep(&decode, &prefill, pairs, c, t, 1, processed, ref,
                  Tolerance(decode.outputs[0].props), "decode at " + std::to_string(processed));
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packs, SlidingSequenceTest,
    ::testing::Values(SequenceCase{"Float32", "--weights float32 --cache-type float32", 0.0},
                      SequenceCase{"Float16LmFlag", "--weights float16 --lm-flag", kHalfCache}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
      return std::string(info.param.name);
    });

// ---- Omni text: three-axis rotary from the engine, quantised 16-bit inputs, left padding ----

class OmniSequenceTest : public SequenceOracleTest {};

TEST_P(OmniSequenceTest, EveryStepMatchesTheFullSequence) {
  // The omni model's window offset is head_num x cache_len_ x head_dim with cache_len_ read
  // from the embedding width: a cache of the hidden size keeps both the same.
  ASSERT_TRUE(Build("--layout omni_text --chunk 8 --cache 64"));
  LoadedPack loaded(pack_);
  ASSERT_TRUE(loaded.ok());
  Descriptors prefill(loaded.Model("text_model_prefill"));
  Descriptors decode(loaded.Model("text_model_decode"));
  PairLayout(&prefill, &decode, 4, &memory_);
  const std::vector<std::pair<int, int>> pairs = SlidingPairs(prefill.inputs.size(), 4, false);
  const int64_t q = prefill.model.inputs[1].valid_shape[2];
  const int64_t c = prefill.model.inputs[1].valid_shape[3];
  const int64_t t = prefill.model.inputs[4].valid_shape[2] * prefill.model.inputs[4].valid_shape[3];
  constexpr double kMaskValue = -512.0;   // causal mask and decode mask
  constexpr double kChunkFill = -2048.0;  // the prefill chunks' re-alignment fill

  // A prompt of text, a 2 x 3 image block and text, then decode steps; embeddings from a random
  // table, padding rows from one more row of it.
  const int64_t prompt = 21, answer = 8;
  std::mt19937 rng(44);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<std::vector<double>> table(81, std::vector<double>(kHidden));
  for (auto& row : table) {
    for (double& x : row) x = Stored(prefill.model.inputs[0], value(rng));
  }
  std::vector<std::array<int64_t, 3>> axes;
  Sequence seq;
  for (int64_t i = 0; i < prompt + answer; ++i) {
    std::array<int64_t, 3> a = {i, i, i};
    if (i >= 5 && i < 11) a = {5, 5 + (i - 5) / 3, 5 + (i - 5) % 3};
    if (i >= 11) a[0] = a[1] = a[2] = 8 + (i - 11);
    axes.push_back(a);
    seq.ids.push_back(rng() % 80);
    seq.embeds.push_back(table[seq.ids.back()]);
    std::vector<double> cos, sin;
    ThreeAxisRotary(a.data(), kHeadDim, 10000.0, &cos, &sin);
    for (double& x : cos) x = Stored(prefill.model.inputs[2], x);
    for (double& x : sin) x = Stored(prefill.model.inputs[3], x);
    seq.cos.push_back(cos);
    seq.sin.push_back(sin);
  }
  WriteReferenceInputs(dir_.Path("ref"), seq, prompt + answer, true);
  const Reference ref =
      RunReference("pack " + pack_ + " --model text_model_prefill", dir_.Path("ref"));
  ASSERT_EQ(ref.positions, prompt + answer);

  // TextPreprocess and the masks of the omni position Part: the causal matrix over the window
  // with the last `prompt` slots valid, its last P rows, chunk by chunk re-aligned so that the
  // chunk's last visible key sits in the last column.
  const int64_t padded = (prompt + q - 1) / q * q;
  const int64_t pad = padded - prompt;
  auto causal = [&](int64_t row, int64_t col) {  // row of the C x C matrix
    return col <= row && col >= c - prompt ? 0.0 : kMaskValue;
  };
  const std::vector<double> pad_embed = table[80];
  std::vector<double> pad_cos, pad_sin;
  const int64_t one[3] = {1, 1, 1};  // padding positions are 1
  ThreeAxisRotary(one, kHeadDim, 10000.0, &pad_cos, &pad_sin);
  for (int64_t chunk = 0; chunk < padded / q; ++chunk) {
    const int64_t last_row = c - padded + (chunk + 1) * q - 1;
    int64_t last_open = -1;
    for (int64_t col = 0; col < c; ++col) {
      if (causal(last_row, col) == 0.0) last_open = col;
    }
    const int64_t shift = c - last_open - 1;
    for (int64_t r = 0; r < q; ++r) {
      const int64_t k = chunk * q + r - pad;  // token of this row, negative for padding
      for (int64_t e = 0; e < kHidden; ++e) {
        StoreValue(prefill.inputs[0].props, prefill.In(0), r * kHidden + e,
                   k >= 0 ? seq.embeds[k][e] : pad_embed[e]);
      }
      for (int64_t d = 0; d < kHeadDim; ++d) {
        StoreValue(prefill.inputs[2].props, prefill.In(2), r * kHeadDim + d,
                   k >= 0 ? seq.cos[k][d] : pad_cos[d]);
        StoreValue(prefill.inputs[3].props, prefill.In(3), r * kHeadDim + d,
                   k >= 0 ? seq.sin[k][d] : pad_sin[d]);
      }
      const int64_t row = c - padded + chunk * q + r;
      for (int64_t col = 0; col < c; ++col) {
        const double v = col < shift ? kChunkFill : causal(row, col - shift);
        StoreValue(prefill.inputs[1].props, prefill.In(1), r * c + col, v);
      }
    }
    SlidingStep(&prefill, &decode, pairs, c, t, q, chunk * q - pad, ref,
                Tolerance(prefill.outputs[0].props), "prefill chunk " + std::to_string(chunk));
    if (HasFatalFailure()) return;
  }
  // Decode: the last `valid` entries of the one-row mask open, positions one past the last.
  for (int64_t k = prompt; k < prompt + answer; ++k) {
    for (int64_t e = 0; e < kHidden; ++e)
      StoreValue(decode.inputs[0].props, decode.In(0), e, seq.embeds[k][e]);
    for (int64_t col = 0; col < c; ++col) {
      StoreValue(decode.inputs[1].props, decode.In(1), col, col >= c - (k + 1) ? 0.0 : kMaskValue);
    }
    for (int64_t d = 0; d < kHeadDim; ++d) {
      StoreValue(decode.inputs[2].props, decode.In(2), d, seq.cos[k][d]);
      StoreValue(decode.inputs[3].props, decode.In(3), d, seq.sin[k][d]);
    }
    SlidingStep(&decode, &prefill, pairs, c, t, 1, k, ref, Tolerance(decode.outputs[0].props),
                "decode at " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packs, OmniSequenceTest,
    ::testing::Values(SequenceCase{"Float32", "--weights float32 --cache-type float32", 0.0},
                      SequenceCase{"Int8HalfCache", "--weights int8", kHalfCache}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace torv::testing
