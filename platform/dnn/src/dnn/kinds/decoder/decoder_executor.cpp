/*
 * Runs one forward pass of a parsed decoder model on a task's buffers. Run catches allocation
 * failure around Forward, and Forward builds a fresh Workspace on each call. Forward then embeds
 * the rows, builds the rotary tables, reads and checks the mask, runs every layer's block, applies
 * the output norm and writes the logits. The new keys and values go to the cache outputs last, so
 * no output is written until every layer has read its cache inputs. The config and inv_freq_ are
 * fixed at construction and only read afterwards, so concurrent runs share them.
 */
#include "dnn/kinds/decoder/decoder_executor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/tensor_codec.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/kinds/decoder/decoder_config.h"
#include "dnn/pack_format.h"
#include "host/log.h"
#include "kernels/fp16.h"

namespace zr::host {
namespace {

using decoder::DecoderConfig;
using decoder::Layout;

// Logits columns converted at a time per range: a float block of them stays in cache.
constexpr int64_t kLogitsPanels = 64;

// One run's activations, all float32 and row-major.
struct Workspace {
  // Sizes every buffer from the config. Each layer gets its own keys vector of rows x
  // kv_heads·head_dim floats, for example 4 rows, 2 heads and 64 dims give 512; values copies that
  // shape. Any allocation here may throw bad_alloc, which Run reports.
  Workspace(const DecoderConfig& s)
      : x(Size(s.rows, s.hidden)),
        keys(static_cast<size_t>(s.layers),
             std::vector<float>(Size(s.rows, s.kv_heads * s.head_dim))),
        values(keys),
        cos(Size(s.rows, s.head_dim)),
        sin(Size(s.rows, s.head_dim)),
        mask(Size(s.rows, s.window)),
        block(s.block) {}

  // Multiplies in int64 before converting, so the product is not formed in a narrower type.
  static size_t Size(int64_t rows, int64_t cols) { return static_cast<size_t>(rows * cols); }

  std::vector<float> x;
  // Only the Q rows this run produces; the cached rows are read in place from the input buffers
  // through each layer's BlockContext.
  std::vector<std::vector<float>> keys, values;  // per layer, the run's new rows
  std::vector<float> cos, sin, mask;
  kinds::BlockScratch block;
};

class DecoderExecutor final : public Executor {
 public:
  // inv_freq_[i] = theta^(−2i/d). With theta 10000 and d 128, i = 0 gives 1 and i = 32 gives
  // 10000^(−0.5) = 0.01.
  explicit DecoderExecutor(std::unique_ptr<DecoderConfig> config) : config_(std::move(config)) {
    const DecoderConfig& s = *config_;
    for (int64_t i = 0; i < s.head_dim / 2; ++i) {
      inv_freq_.push_back(
          std::pow(s.rope_theta, -2.0 * static_cast<double>(i) / static_cast<double>(s.head_dim)));
    }
  }

  int32_t Run(const std::vector<Buffer>& inputs,
              const std::vector<Buffer>& outputs) const override {
    // Only bad_alloc is turned into an error code here; other failures return codes from Forward
    // itself.
    try {
      return Forward(inputs, outputs);
    } catch (const std::bad_alloc&) {
      ZR_LOG_ERROR(kDnnTag, "model '{}': out of memory for a run of {} rows", config_->model,
                   config_->rows);
      return ZR_ERR_EXECUTION;
    }
  }

 private:
  int32_t Fail(const char* what) const {
    ZR_LOG_ERROR(kDnnTag, "model '{}': {} failed", config_->model, what);
    return ZR_ERR_EXECUTION;
  }

  int32_t Forward(const std::vector<Buffer>& in, const std::vector<Buffer>& out) const {
    const kernels::KernelTable& kt = kernels::Active();
    const DecoderConfig& s = *config_;
    Workspace w(s);
    // Fails on a token id outside the vocabulary, before any other work.
    if (const int32_t code = Embed(kt, in, &w); code != ZR_OK) return code;
    RotaryTables(kt, in, &w);
    // The whole Q × C mask is dequantised once; every layer reads this copy.
    kinds::ReadFloats(kt, s.inputs[s.mask_input], in[s.mask_input].data, 0, s.rows * s.window,
                      w.mask.data());
    // A row holding NaN or +infinity is refused before any layer runs, so no output buffer is
    // touched.
    if (const int64_t row = kinds::UnusableMaskRow(w.mask.data(), s.rows, s.window); row >= 0) {
      ZR_LOG_ERROR(kDnnTag, "model '{}': row {} of the attention mask holds NaN or +infinity",
                   s.model, row);
      return ZR_ERR_EXECUTION;
    }
    // The key ranges are derived from the mask once and shared by all layers.
    const kinds::KeyRanges ranges = kinds::FindKeyRanges(kt, w.mask.data(), s.rows, s.window);
    for (int64_t l = 0; l < s.layers; ++l) {
      if (!Layer(kt, in, l, ranges, &w)) return Fail("a layer");
    }
    // Reuses the block scratch's normed buffer, which no layer needs any more, as the output
    // norm's destination.
    float* normed = w.block.normed.data();
    if (!kinds::NormRows(kt, s.output_norm, w.x.data(), s.rows, s.hidden, normed)) {
      return Fail("the output norm");
    }
    if (!Logits(kt, normed, out[0].data)) return Fail("the output head");
    // Each layer's Q new rows are written in the element type of its own output tensor.
    for (int64_t l = 0; l < s.layers; ++l) {
      const int64_t count = s.rows * s.kv_heads * s.head_dim;
      kinds::WriteFloats(kt, s.outputs[s.k_output[l]], w.keys[l].data(), count,
                         out[s.k_output[l]].data, 0);
      kinds::WriteFloats(kt, s.outputs[s.v_output[l]], w.values[l].data(), count,
                         out[s.v_output[l]].data, 0);
    }
    return ZR_OK;
  }

  // Given embeddings are copied through as rows x hidden floats. Ids are read one per row and each
  // is checked against [0, vocab), so a negative id is refused as well.
  int32_t Embed(const kernels::KernelTable& kt, const std::vector<Buffer>& in, Workspace* w) const {
    const DecoderConfig& s = *config_;
    const zrDNNTensorProperties& props = s.inputs[s.tokens_input];
    if (!s.ids_input) {
      kinds::ReadFloats(kt, props, in[s.tokens_input].data, 0, s.rows * s.hidden, w->x.data());
      return ZR_OK;
    }
    for (int64_t r = 0; r < s.rows; ++r) {
      const int64_t id = kinds::ReadInteger(props.data_type, in[s.tokens_input].data, r);
      if (id < 0 || id >= s.vocab) {
        ZR_LOG_ERROR(kDnnTag, "model '{}': token id {} in row {} is outside the vocabulary of {}",
                     s.model, id, r, s.vocab);
        return ZR_ERR_EXECUTION;
      }
      EmbeddingRow(kt, id, w->x.data() + r * s.hidden);
    }
    return ZR_OK;
  }

  void EmbeddingRow(const kernels::KernelTable& kt, int64_t id, float* row) const {
    const decoder::Embedding& e = config_->embedding;
    // A per-token scale is applied only when the table carries one (int8); otherwise the factor is
    // 1.
    const float scale = e.scale != nullptr ? e.scale[id] : 1.0f;
    // Row layout: token id's row starts at id × hidden elements.
    if (!e.in_panels) {
      const int64_t at = id * e.hidden;
      switch (e.type) {
        case kernels::kWeightF16:
          kt.f16_to_f32(static_cast<const uint16_t*>(e.data) + at, row, e.hidden);
          break;
        case kernels::kWeightI8:
          kt.i8_to_f32(static_cast<const int8_t*>(e.data) + at, row, e.hidden, scale, 0);
          break;
        default:
          std::memcpy(row, static_cast<const float*>(e.data) + at,
                      static_cast<size_t>(e.hidden) * sizeof(float));
      }
      return;
    }
    // Column id % kPanel of panel id / kPanel.
    const int64_t at = (id / kernels::kPanel) * e.hidden * kernels::kPanel + id % kernels::kPanel;
    for (int64_t i = 0; i < e.hidden; ++i) {
      const int64_t j = at + i * kernels::kPanel;
      switch (e.type) {
        case kernels::kWeightF16:
          row[i] = kernels::HalfToFloat(static_cast<const uint16_t*>(e.data)[j]);
          break;
        case kernels::kWeightI8:
          row[i] = static_cast<float>(static_cast<const int8_t*>(e.data)[j]) * scale;
          break;
        default: row[i] = static_cast<const float*>(e.data)[j];
      }
    }
  }

  // Cosines and sines of every row, d values each with the halves' angles repeated.
  void RotaryTables(const kernels::KernelTable& kt, const std::vector<Buffer>& in,
                    Workspace* w) const {
    const DecoderConfig& s = *config_;
    const int64_t d = s.head_dim;
    // This layout supplies its tables as inputs instead of positions.
    if (s.layout == Layout::kOmniText) {
      kinds::ReadFloats(kt, s.inputs[s.cos_input], in[s.cos_input].data, 0, s.rows * d,
                        w->cos.data());
      kinds::ReadFloats(kt, s.inputs[s.sin_input], in[s.sin_input].data, 0, s.rows * d,
                        w->sin.data());
      return;
    }
    // Positions are read as integers of the input's own type, one per row.
    const int32_t type = s.inputs[s.positions_input].data_type;
    for (int64_t r = 0; r < s.rows; ++r) {
      const auto position =
          static_cast<double>(kinds::ReadInteger(type, in[s.positions_input].data, r));
      for (int64_t i = 0; i < d / 2; ++i) {
        const double angle = position * inv_freq_[i];
        // Angle i fills both slot i and slot i + d/2. With d = 4 and position 3, cos[0] = cos[2] =
        // cos(3·inv_freq_[0]).
        w->cos[r * d + i] = w->cos[r * d + i + d / 2] = static_cast<float>(std::cos(angle));
        w->sin[r * d + i] = w->sin[r * d + i + d / 2] = static_cast<float>(std::sin(angle));
      }
    }
  }

  bool Layer(const kernels::KernelTable& kt, const std::vector<Buffer>& in, int64_t l,
             const kinds::KeyRanges& ranges, Workspace* w) const {
    const DecoderConfig& s = *config_;
    const int32_t k_in = s.k_cache_input[l];
    const int32_t v_in = s.v_cache_input[l];
    // Binds this layer's cache inputs to the shared cos, sin, mask and ranges; the block appends
    // the new keys and values to w->keys[l] and w->values[l].
    const kinds::BlockContext context{w->cos.data(),
                                      w->sin.data(),
                                      {in[k_in].data, &s.inputs[k_in]},
                                      {in[v_in].data, &s.inputs[v_in]},
                                      w->mask.data(),
                                      &ranges};
    return kinds::RunBlock(kt, s.block, s.layer[l], context, w->x.data(), w->keys[l].data(),
                           w->values[l].data(), &w->block);
  }

  // The output head, written block by block into the logits tensor in its element type; the
  // padding after each row is cleared.
  bool Logits(const kernels::KernelTable& kt, const float* normed, uint8_t* logits) const {
    const DecoderConfig& s = *config_;
    const zrDNNTensorProperties& props = s.outputs[0];
    // Panels round up: a vocabulary of 1000 with a panel width of 16 needs 63, the last only
    // partly used.
    const int64_t panels = (s.vocab + kernels::kPanel - 1) / kernels::kPanel;
    const uint32_t element = pack::ElementSize(props.data_type);
    // Clears each row's tail from vocab to logits_stride, which the block writes below never
    // reach.
    for (int64_t r = 0; r < s.rows; ++r) {
      std::memset(logits + (r * s.logits_stride + s.vocab) * element, 0,
                  static_cast<size_t>(s.logits_stride - s.vocab) * element);
    }
    // The head's blocks of panels all read the normed rows: quantised once for all of them.
    kernels::MatMulArgs whole = kinds::ProductArgs(kinds::PanelsFrom(s.output, 0), normed, s.hidden,
                                                   s.rows, nullptr, 0, false);
    if (!kinds::QuantizeShared(kt, {&whole})) return false;
    // Panels are split across the pool with a grain of 1. Each range walks its panels
    // kLogitsPanels at a time, and the thread_local buffer is reused from call to call on each
    // thread.
    return kinds::ParallelRows(panels, 1, [&](int64_t p0, int64_t p1) {
      thread_local std::vector<float> block;
      block.resize(static_cast<size_t>(s.rows * kLogitsPanels * kernels::kPanel));
      for (int64_t p = p0; p < p1; p += kLogitsPanels) {
        const int64_t pe = std::min(p1, p + kLogitsPanels);
        const int64_t c0 = p * kernels::kPanel;
        // Clamps the last block to the vocabulary, so padding columns of the final panel are never
        // written.
        const int64_t width = std::min(s.vocab, pe * kernels::kPanel) - c0;
        const kinds::Matrix head = kinds::PanelsFrom(s.output, p);
        kernels::MatMulArgs a =
            kinds::ProductArgs(head, normed, s.hidden, s.rows, block.data(), width, false);
        // Every block reuses the quantised normed rows from whole, rather than quantising again.
        a.quantized = whole.quantized;
        kt.matmul(a, 0, pe - p);
        for (int64_t r = 0; r < s.rows; ++r) {
          // Row r's block lands at element r × logits_stride + c0 of the logits tensor.
          kinds::WriteFloats(kt, props, block.data() + r * width, width, logits,
                             r * s.logits_stride + c0);
        }
      }
    });
  }

  std::unique_ptr<const DecoderConfig> config_;
  // Holds head_dim / 2 entries.
  std::vector<double> inv_freq_;  // rotary frequency of each pair of a head
};

}  // namespace

// On a parse failure, returns null and leaves *error as ParseDecoderConfig set it.
std::unique_ptr<Executor> MakeDecoderExecutor(const ModelDesc& model, std::string* error) {
  std::unique_ptr<DecoderConfig> config = decoder::ParseDecoderConfig(model, error);
  if (config == nullptr) return nullptr;
  return std::make_unique<DecoderExecutor>(std::move(config));
}

}  // namespace zr::host
