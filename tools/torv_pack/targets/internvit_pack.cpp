/*
 * Builds a pack of one InternViT-kind model with random weights. PlanWeights registers the patch
 * embedding, the class and position embeddings, each encoder layer and the projector with a
 * RandomEncoderWeights seeded by seed. BuildModel describes one pixel input and one embeddings
 * output, and WeightPlan::Stream writes both into the sink. CheckInternVitShape returns an empty
 * string for usable options and otherwise the reason. The stream functions do not call it.
 */
#include "targets/internvit_pack.h"

#include <vector>

#include "targets/random_encoder_weights.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

namespace fmtv = zr::pack::internvit;
using zr::pack::ModelEntry;
using zr::pack::TensorEntry;

// Each output row gathers kGroup patch vectors: the projector takes kGroup * hidden values per
// row.
constexpr int64_t kGroup = fmtv::kShuffle * fmtv::kShuffle;

// Patches per side; exact only when image_size is a multiple of patch, which CheckInternVitShape
// tests.
int64_t Grid(const InternVitPackOptions& o) { return o.image_size / o.patch; }

uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

ModelEntry BuildModel(const InternVitPackOptions& o, const std::vector<std::string>& weights) {
  ModelEntry m;
  m.name = o.name;
  m.kind = fmtv::kKind;
  m.params = {{fmtv::kImageSize, o.image_size},
              {fmtv::kPatchSize, o.patch},
              {fmtv::kHiddenSize, o.hidden},
              {fmtv::kNumLayers, o.layers},
              {fmtv::kNumHeads, o.heads},
              {fmtv::kFfnSize, o.ffn},
              {fmtv::kOutputSize, o.output},
              {fmtv::kNormEps, o.norm_eps},
              {fmtv::kProjectorNormEps, fmtv::kDefaultProjectorNormEps}};
  TensorEntry pixels;
  pixels.name = fmtv::kPixels;
  pixels.data_type = o.pixels_type;
  pixels.shape = {1, 3, U32(o.image_size), U32(o.image_size)};
  TensorEntry embeddings;
  embeddings.name = fmtv::kEmbeddings;
  embeddings.data_type = o.output_type;
  // One row per group of patches; the extra position counted in tokens below yields no row.
  embeddings.shape = {U32(InternVitRows(o)), U32(o.output)};
  embeddings.scales = {zr::pack::IsIntegerType(o.output_type) ? o.output_scale : 1.0f};
  m.inputs = {pixels};
  m.outputs = {embeddings};
  m.weights = weights;
  return m;
}

// The encoder's and the projector's weights, in pack order.
void PlanWeights(const InternVitPackOptions& o, uint64_t seed, WeightPlan* plan) {
  RandomEncoderWeights random(seed, o.weight_type, plan);
  // tokens counts every patch plus one class position, e.g. image 448 with patch 14 gives 32 * 32
  // + 1 = 1025.
  const int64_t w = o.hidden, tokens = Grid(o) * Grid(o) + 1;
  random.Matrix(fmtv::kPatchEmbd, w, 3 * o.patch * o.patch);
  random.Vector(fmtv::kClassEmbd, w, 0.0f, 1.0f);
  random.Floats(fmtv::kPositionEmbd, tokens, w, 0.5f);
  for (int64_t i = 0; i < o.layers; ++i) random.Layer(i, w, o.ffn);
  random.Norm(fmtv::kProjectorNorm, kGroup * w);
  random.Matrix(fmtv::kProjectorIn, o.output, kGroup * w);
  random.Matrix(fmtv::kProjectorOut, o.output, o.output);
}

}  // namespace

// e.g. image 448, patch 14: a grid of 32, so 1024 patches and 1024 / kGroup rows.
int64_t InternVitRows(const InternVitPackOptions& o) { return Grid(o) * Grid(o) / kGroup; }

std::string CheckInternVitShape(const InternVitPackOptions& o) {
  // Checks run in order and the first failure is returned; patch and heads must be nonzero, since
  // both are divisors.
  if (o.image_size % o.patch != 0) {
    return "the image size " + std::to_string(o.image_size) + " is not a multiple of the patch " +
           std::to_string(o.patch);
  }
  if (Grid(o) % fmtv::kShuffle != 0) {
    return "a tile of " + std::to_string(Grid(o)) + " x " + std::to_string(Grid(o)) +
           " patches cannot be pixel-shuffled: the image size over the patch must be even";
  }
  // Tests Grid * Grid > kMaxDimension by division, so the product itself is never formed and
  // cannot overflow.
  if (Grid(o) > zr::pack::transformer::kMaxDimension / Grid(o)) {
    return "a tile of " + std::to_string(Grid(o)) + " x " + std::to_string(Grid(o)) +
           " patches exceeds the " + std::to_string(zr::pack::transformer::kMaxDimension) +
           " patches a tile may have";
  }
  if (o.hidden % o.heads != 0) {
    return "the vision width " + std::to_string(o.hidden) + " is not a multiple of its " +
           std::to_string(o.heads) + " heads";
  }
  return "";
}

// Weights are planned first because the model entry lists the plan's names.
bool StreamInternVitPack(const InternVitPackOptions& options, uint64_t seed,
                         const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  WeightPlan plan;
  PlanWeights(options, seed, &plan);
  return plan.Stream({BuildModel(options, plan.Names())}, sink, show_progress, error);
}

bool WriteInternVitPack(const InternVitPackOptions& options, uint64_t seed, const std::string& path,
                        bool show_progress, std::string* error) {
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        return StreamInternVitPack(options, seed, sink, show_progress, failure);
      },
      error);
}

}  // namespace torv::pack
