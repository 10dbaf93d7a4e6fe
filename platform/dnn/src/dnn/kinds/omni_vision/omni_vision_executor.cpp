/*
 * Runs one omni_vision block of patches through the encoder. MakeOmniVisionExecutor parses the
 * config and hands it to an OmniVisionExecutor, which also builds, once, the key ranges that let
 * every patch see every patch. Each Forward builds its own Workspace, decodes the patches, applies
 * the patch linear into x and fills per-patch cosine and sine tables. It then runs every layer
 * over x, merges four rows at a time through the projector, and writes the output last.
 */
#include "dnn/kinds/omni_vision/omni_vision_executor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/guarded_executor.h"
#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/projector.h"
#include "dnn/kinds/common/row_work.h"
#include "dnn/kinds/common/tensor_codec.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/kinds/omni_vision/omni_vision_config.h"

namespace zr::host {
namespace {

using kinds::RowGrain;
using kinds::Size;

using omni_vision::OmniVisionConfig;

// One run's activations, all float32 and row-major.
struct Workspace {
  explicit Workspace(const OmniVisionConfig& s)
      : patches(Size(s.patches, s.patch_width)),
        cos(Size(s.patches, s.block.attention.head_dim)),
        sin(cos.size()),
        x(Size(s.patches, s.hidden)),
        keys(x.size()),
        values(x.size()),
        block(s.block),
        merger(s.merger, s.rows),
        embeddings(Size(s.rows, s.output)) {}

  std::vector<float> patches;          // [patches][6 P^2]
  std::vector<float> cos, sin;         // [patches][head size]
  std::vector<float> x, keys, values;  // [patches][W]
  kinds::BlockScratch block;
  kinds::ProjectorScratch merger;
  std::vector<float> embeddings;  // [rows][E]
};

class OmniVisionExecutor final : public kinds::GuardedExecutor {
 public:
  explicit OmniVisionExecutor(std::unique_ptr<OmniVisionConfig> config)
      : GuardedExecutor(config->model,
                        "a block of " + std::to_string(config->patches) + " patches"),
        config_(std::move(config)),
        all_keys_(kinds::AllKeys(config_->patches, config_->patches)) {}

 private:
  int32_t Forward(const std::vector<Buffer>& inputs,
                  const std::vector<Buffer>& outputs) const override {
    const kernels::KernelTable& kt = kernels::Active();
    const OmniVisionConfig& s = *config_;
    Workspace w(s);
    if (!ReadPatches(kt, inputs[0].data, w.patches.data()) ||
        !kinds::MatMuls(kt, w.patches.data(), s.patch_width, s.patches,
                        {{&s.patch_embd, w.x.data(), s.hidden}})) {
      return Fail("the patch linear");
    }
    if (!RotaryTables(&w)) return Fail("the rotary tables");
    // Rotary tables stand in for added positions here, and no mask is given, so all_keys_ lets
    // every patch attend to all the others.
    const kinds::BlockContext context{w.cos.data(), w.sin.data(), {}, {}, nullptr, &all_keys_};
    for (int64_t l = 0; l < s.layers; ++l) {
      // Every layer shares one context and rewrites x for the next.
      if (!kinds::RunBlock(kt, s.block, s.layer[l], context, w.x.data(), w.keys.data(),
                           w.values.data(), &w.block)) {
        return Fail("a layer");
      }
    }
    // Four consecutive patch rows are one merge window: x read as [rows][4 W] side by side.
    if (!kinds::Project(kt, s.merger, w.x.data(), s.rows, &w.merger, w.embeddings.data())) {
      return Fail("the merger");
    }
    kinds::WriteFloats(kt, s.embeddings, w.embeddings.data(), s.rows * s.output, outputs[0].data,
                       0);
    return ZR_OK;
  }

  bool ReadPatches(const kernels::KernelTable& kt, const uint8_t* in, float* patches) const {
    const OmniVisionConfig& s = *config_;
    // Each parallel range decodes its own slice of rows, starting at element r0 × patch_width of
    // the input.
    return kinds::ParallelRows(s.patches, RowGrain(s.patch_width), [&](int64_t r0, int64_t r1) {
      kinds::ReadFloats(kt, s.pixel_patches, in, r0 * s.patch_width, (r1 - r0) * s.patch_width,
                        patches + r0 * s.patch_width);
    });
  }

  // Each patch's cosines and sines: within each half of a head, the first quarter of the head
  // at the patch's grid row, the second at its column.
  bool RotaryTables(Workspace* w) const {
    const OmniVisionConfig& s = *config_;
    const int64_t d = s.block.attention.head_dim, quarter = d / 4;
    return kinds::ParallelRows(s.patches, RowGrain(4 * d), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const omni_vision::PatchPlace place = omni_vision::PlaceOfPatch(r, s.grid);
        for (int64_t i = 0; i < d / 2; ++i) {
          // A head size of 8 gives a quarter of 2. Entries 0 and 1 use the grid row with
          // frequencies 0 and 1, entries 2 and 3 use the column with the same two frequencies, and
          // entries 4–7 copy 0–3, so both halves turn by one angle.
          const auto position = static_cast<double>(i < quarter ? place.row : place.column);
          const double angle = position * s.frequencies[static_cast<size_t>(i % quarter)];
          const auto c = static_cast<float>(std::cos(angle));
          const auto n = static_cast<float>(std::sin(angle));
          w->cos[r * d + i] = w->cos[r * d + i + d / 2] = c;
          w->sin[r * d + i] = w->sin[r * d + i + d / 2] = n;
        }
      }
    });
  }

  std::unique_ptr<const OmniVisionConfig> config_;
  const kinds::KeyRanges all_keys_;  // every patch attends to every patch
};

}  // namespace

// Returns null, with *error set by ParseOmniVisionConfig, when the model does not fit.
std::unique_ptr<Executor> MakeOmniVisionExecutor(const ModelDesc& model, std::string* error) {
  std::unique_ptr<OmniVisionConfig> config = omni_vision::ParseOmniVisionConfig(model, error);
  if (config == nullptr) return nullptr;
  return std::make_unique<OmniVisionExecutor>(std::move(config));
}

}  // namespace zr::host
