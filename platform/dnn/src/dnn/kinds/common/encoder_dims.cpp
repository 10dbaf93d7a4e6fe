/*
 * Reads an encoder's dimensions from its manifest params, refusing missing or out-of-range values,
 * and turns them into the shape of one layer over a given number of rows.
 */
#include "dnn/kinds/common/encoder_dims.h"

#include "dnn/kinds/common/manifest.h"
#include "dnn/transformer_format.h"

namespace zr::host::kinds {

namespace fmtt = zr::pack::transformer;

BlockShape EncoderDims::Block(int64_t rows) const {
  // The key window equals the query rows because there is no cache, and kv_heads equals heads;
  // hidden / heads is exact because ReadEncoderDims refuses uneven widths.
  return {{rows, rows, heads, heads, hidden / heads},
          hidden,
          ffn,
          NormKind::kLayer,
          norm_eps,
          FeedForward::kGelu};
}

EncoderDims ReadEncoderDims(const nlohmann::json& params, double default_norm_eps) {
  EncoderDims d;
  d.hidden = PositiveParam(params, fmtt::kHiddenSize);
  d.layers = PositiveParam(params, fmtt::kNumLayers);
  d.heads = PositiveParam(params, fmtt::kNumHeads);
  d.ffn = PositiveParam(params, fmtt::kFfnSize);
  d.output = PositiveParam(params, fmtt::kOutputSize);
  d.norm_eps = static_cast<float>(NumberParam(params, fmtt::kNormEps, default_norm_eps));
  if (d.hidden % d.heads != 0) {
    Refuse("params.{} ({}) must be a multiple of params.{} ({})", fmtt::kHiddenSize, d.hidden,
           fmtt::kNumHeads, d.heads);
  }
  return d;
}

}  // namespace zr::host::kinds
