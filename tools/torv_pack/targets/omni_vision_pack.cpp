/*
 * Plans random weights for the omni vision encoder and its merger, and streams them into a pack
 * with one model entry describing the grid, the patch size and the I/O tensors. PlanWeights
 * appends the weights to a WeightPlan in pack order, and BuildModel then lists those names.
 * WeightPlan::Stream writes both, and WriteOmniVisionPack routes the bytes through WritePackFile
 * so the file is committed only when the stream succeeds. The shape helpers (OmniVisionPatches,
 * OmniVisionRows, PatchWidth) size both the I/O tensors and the weights, and CheckOmniVisionShape
 * is separate from the stream functions.
 */
#include "targets/omni_vision_pack.h"

#include <vector>

#include "dnn/transformer_format.h"
#include "targets/io_tensor.h"
#include "targets/random_encoder_weights.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

namespace fmtt = zr::pack::transformer;
namespace fmtv = zr::pack::omni_vision;
using zr::pack::ModelEntry;

// Each patch is a flat row of this many values; with patch 14 that is 196 × kChannels ×
// kTemporalPatch.
int64_t PatchWidth(const OmniVisionPackOptions& o) {
  return fmtv::kChannels * fmtv::kTemporalPatch * o.patch * o.patch;
}

// The rope theta is always the format's default because no option sets it; the other params mirror
// the options.
ModelEntry BuildModel(const OmniVisionPackOptions& o, const std::vector<std::string>& weights) {
  ModelEntry m;
  m.name = o.name;
  m.kind = fmtv::kKind;
  m.params = {{fmtv::kGridSize, o.grid},
              {fmtv::kPatchSize, o.patch},
              {fmtt::kHiddenSize, o.hidden},
              {fmtt::kNumLayers, o.layers},
              {fmtt::kNumHeads, o.heads},
              {fmtt::kFfnSize, o.ffn},
              {fmtt::kOutputSize, o.output},
              {fmtt::kNormEps, o.norm_eps},
              {fmtv::kRopeTheta, fmtv::kDefaultRopeTheta}};
  // The engine writes the patches and reads the rows as float32.
  m.inputs = {IoTensor(fmtv::kPatches, zr::pack::kFloat32, {OmniVisionPatches(o), PatchWidth(o)})};
  // There are fewer output rows than input patches, one per merge group, each as wide as the
  // decoder's hidden size.
  m.outputs = {IoTensor(fmtv::kEmbeddings, zr::pack::kFloat32, {OmniVisionRows(o), o.output})};
  m.weights = weights;
  return m;
}

// The encoder's and the merger's weights, in pack order.
void PlanWeights(const OmniVisionPackOptions& o, uint64_t seed, WeightPlan* plan) {
  // These calls run in pack order, and the patch embedding is planned without a bias.
  RandomEncoderWeights random(seed, o.weight_type, plan);
  // The merger works on kMergeGroup patch widths at once, which matches OmniVisionRows =
  // OmniVisionPatches / kMergeGroup.
  const int64_t w = o.hidden, merged = fmtv::kMergeGroup * w;
  random.Matrix(fmtv::kPatchEmbd, w, PatchWidth(o), false);
  for (int64_t i = 0; i < o.layers; ++i) random.Layer(i, w, o.ffn);
  random.Norm(fmtv::kMergerNorm, w);
  // This is a square matrix over the merged width; with hidden 64 and kMergeGroup 4 it would be
  // 256 × 256.
  random.Matrix(fmtv::kMergerIn, merged, merged);
  random.Matrix(fmtv::kMergerOut, o.output, merged);
}

}  // namespace

// The default grid of 32 gives 32 × 32 = 1024 patches.
int64_t OmniVisionPatches(const OmniVisionPackOptions& o) { return o.grid * o.grid; }

int64_t OmniVisionRows(const OmniVisionPackOptions& o) {
  return OmniVisionPatches(o) / fmtv::kMergeGroup;
}

std::string CheckOmniVisionShape(const OmniVisionPackOptions& o) {
  const int64_t limit = zr::pack::transformer::kMaxDimension;
  // The grid must divide evenly by kMerge per edge, or an edge would end in a partial merge
  // window.
  if (o.grid % fmtv::kMerge != 0) {
    return "a grid of " + std::to_string(o.grid) +
           " patches per edge cannot be merged: each 2 x 2 group of patches becomes one row";
  }
  // Comparing grid against limit / grid checks grid² against the limit without overflowing.
  if (o.grid > limit / o.grid) {
    return "a grid of " + std::to_string(o.grid) + " x " + std::to_string(o.grid) +
           " patches exceeds the " + std::to_string(limit) + " patches a block may have";
  }
  // The short-circuit checks patch² before PatchWidth multiplies it by the channel and temporal
  // factors.
  if (o.patch > limit / o.patch || PatchWidth(o) > limit) {
    return "a patch of " + std::to_string(o.patch) + " pixels exceeds " + std::to_string(limit) +
           " values";
  }
  if (o.hidden % o.heads != 0) {
    return "the vision width " + std::to_string(o.hidden) + " is not a multiple of its " +
           std::to_string(o.heads) + " heads";
  }
  // With the defaults, the head size is 64 / 4 = 16, and 16 % 4 == 0 passes.
  if ((o.hidden / o.heads) % 4 != 0) {
    return "the vision head size " + std::to_string(o.hidden / o.heads) +
           " is not a multiple of 4: a quarter turns with the patch's row, a quarter with its "
           "column";
  }
  return "";
}

bool StreamOmniVisionPack(const OmniVisionPackOptions& options, uint64_t seed,
                          const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  WeightPlan plan;
  PlanWeights(options, seed, &plan);
  // BuildModel must follow PlanWeights, because the model takes its weight list from plan.Names().
  return plan.Stream({BuildModel(options, plan.Names())}, sink, show_progress, error);
}

bool WriteOmniVisionPack(const OmniVisionPackOptions& options, uint64_t seed,
                         const std::string& path, bool show_progress, std::string* error) {
  // The lambda captures by reference, which is valid because WritePackFile runs it before
  // returning.
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        return StreamOmniVisionPack(options, seed, sink, show_progress, failure);
      },
      error);
}

}  // namespace torv::pack
