#include "dnn/kinds/internvit/internvit_executor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dnn/internvit_format.h"
#include "dnn/kinds/common/attention.h"
#include "dnn/kinds/common/guarded_executor.h"
#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/projector.h"
#include "dnn/kinds/common/row_work.h"
#include "dnn/kinds/common/tensor_codec.h"
#include "dnn/kinds/common/transformer_block.h"
#include "dnn/kinds/internvit/internvit_config.h"

namespace zr::host {
namespace {

using kinds::RowGrain;
using kinds::Size;

using internvit::InternVitConfig;
constexpr int64_t kShuffle = pack::internvit::kShuffle;

// Values copied or converted per range of the shared pool, at least.

// One run's activations, all float32 and row-major.
struct Workspace {
  explicit Workspace(const InternVitConfig& s)
      : patches(Size(s.patches, 3 * s.patch * s.patch)),
        x(Size(s.tokens, s.hidden)),
        keys(x.size()),
        values(x.size()),
        block(s.block),
        shuffled(Size(s.rows, s.hidden * kShuffle * kShuffle)),
        projector(s.projector, s.rows),
        embeddings(Size(s.rows, s.output)) {}

  std::vector<float> patches;  // [patches][3 P P], each in the convolution's (c, y, x) order
  std::vector<float> x, keys, values;  // [tokens][W]
  kinds::BlockScratch block;
  std::vector<float> shuffled;  // [rows][4 W]
  kinds::ProjectorScratch projector;
  std::vector<float> embeddings;  // [rows][E]
};

class InternVitExecutor final : public kinds::GuardedExecutor {
 public:
  explicit InternVitExecutor(std::unique_ptr<InternVitConfig> config)
      : GuardedExecutor(config->model, "a tile of " + std::to_string(config->patches) + " patches"),
        config_(std::move(config)),
        all_keys_(kinds::AllKeys(config_->tokens, config_->tokens)) {}

 private:
  int32_t Forward(const std::vector<Buffer>& inputs,
                  const std::vector<Buffer>& outputs) const override {
    const kernels::KernelTable& kt = kernels::Active();
    const InternVitConfig& s = *config_;
    Workspace w(s);
    if (!Patches(kt, inputs[0].data, w.patches.data())) return Fail("reading the pixels");
    if (!Embed(kt, &w)) return Fail("the patch embedding");
    const kinds::BlockContext context{nullptr, nullptr, {}, {}, nullptr, &all_keys_};
    for (int64_t l = 0; l < s.layers; ++l) {
      if (!kinds::RunBlock(kt, s.block, s.layer[l], context, w.x.data(), w.keys.data(),
                           w.values.data(), &w.block)) {
        return Fail("a layer");
      }
    }
    if (!Shuffle(w.x.data(), w.shuffled.data()) ||
        !kinds::Project(kt, s.projector, w.shuffled.data(), s.rows, &w.projector,
                        w.embeddings.data())) {
      return Fail("the projector");
    }
    kinds::WriteFloats(kt, s.embeddings, w.embeddings.data(), s.rows * s.output, outputs[0].data,
                       0);
    return ZR_OK;
  }

  // The tile's patches as rows, patch (py, px) at row py * grid + px; each row holds channel c,
  // pixel row y, pixel column x of the patch at c * P * P + y * P + x, the order of a
  // convolution's weights [W][3][P][P].
  bool Patches(const kernels::KernelTable& kt, const uint8_t* pixels, float* patches) const {
    const InternVitConfig& s = *config_;
    const int64_t p = s.patch, width = 3 * p * p;
    return kinds::ParallelRows(s.patches, RowGrain(width), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t top = (r / s.grid) * p, left = (r % s.grid) * p;
        for (int64_t c = 0; c < 3; ++c) {
          for (int64_t y = 0; y < p; ++y) {
            kinds::ReadFloats(kt, s.pixels, pixels, (c * s.image + top + y) * s.image + left, p,
                              patches + r * width + (c * p + y) * p);
          }
        }
      }
    });
  }

  // x: the class token, then the patches' embeddings; each row plus its position embedding.
  bool Embed(const kernels::KernelTable& kt, Workspace* w) const {
    const InternVitConfig& s = *config_;
    std::memcpy(w->x.data(), s.class_embd, static_cast<size_t>(s.hidden) * sizeof(float));
    return kinds::MatMuls(kt, w->patches.data(), 3 * s.patch * s.patch, s.patches,
                          {{&s.patch_embd, w->x.data() + s.hidden, s.hidden}}) &&
           kinds::ParallelRows(s.tokens, RowGrain(s.hidden), [&](int64_t r0, int64_t r1) {
             for (int64_t r = r0; r < r1; ++r) {
               float* row = w->x.data() + r * s.hidden;
               kt.scale_add(row, 1.0f, s.position_embd + r * s.hidden, s.hidden, row);
             }
           });
  }

  // The 0.5 pixel shuffle of the patch tokens (the class token is dropped): output row
  // (i, j), i and j < grid / 2, is the tokens of patches (2i, 2j), (2i, 2j + 1), (2i + 1, 2j)
  // and (2i + 1, 2j + 1) side by side, as InternVL's pixel_shuffle followed by its reshape.
  bool Shuffle(const float* x, float* shuffled) const {
    const InternVitConfig& s = *config_;
    const int64_t half = s.grid / kShuffle, w = s.hidden;
    const float* patch_rows = x + w;  // after the class token
    return kinds::ParallelRows(s.rows, RowGrain(4 * w), [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t i = r / half, j = r % half;
        for (int64_t dy = 0; dy < kShuffle; ++dy) {
          for (int64_t dx = 0; dx < kShuffle; ++dx) {
            const int64_t patch = (kShuffle * i + dy) * s.grid + kShuffle * j + dx;
            std::memcpy(shuffled + (r * kShuffle * kShuffle + dy * kShuffle + dx) * w,
                        patch_rows + patch * w, static_cast<size_t>(w) * sizeof(float));
          }
        }
      }
    });
  }

  std::unique_ptr<const InternVitConfig> config_;
  const kinds::KeyRanges all_keys_;  // every token attends to every token
};

}  // namespace

std::unique_ptr<Executor> MakeInternVitExecutor(const ModelDesc& model, std::string* error) {
  std::unique_ptr<InternVitConfig> config = internvit::ParseInternVitConfig(model, error);
  if (config == nullptr) return nullptr;
  return std::make_unique<InternVitExecutor>(std::move(config));
}

}  // namespace zr::host
