/*
 * Cuts position ids, a causal mask and input embeddings into chunk_num equal, consecutive chunks
 * along the sequence. Each function checks shapes and divisibility first. On any failure, Refuse
 * logs the reason, empties out and returns -1, so callers never see a partial split.
 */
#include "lm_model/omni_model/splits.h"

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

template <typename T>
int32_t Refuse(std::vector<T>& out, const char* why) {
  TORV_LOG_ERROR(kTag, "{}", why);
  out.clear();
  return -1;
}

}  // namespace

int32_t SplitPositionIds(const PositionIds& position_ids, int64_t chunk_num,
                         std::vector<PositionIds>& out) {
  if (chunk_num <= 0) return Refuse(out, "chunk_num must be > 0");
  if (position_ids.size() != 3) return Refuse(out, "position_ids must have shape 3x1xL in dim0");
  for (const auto& axis : position_ids) {
    if (axis.size() != 1) return Refuse(out, "position_ids must have shape 3x1xL in dim1");
  }
  const int64_t length = static_cast<int64_t>(position_ids[0][0].size());
  if (length <= 0) return Refuse(out, "last dimension L must be > 0");
  for (const auto& axis : position_ids) {
    if (static_cast<int64_t>(axis[0].size()) != length) {
      return Refuse(out, "inconsistent last-dim length among rows");
    }
  }
  if (length % chunk_num != 0) return Refuse(out, "L must be divisible by chunk_num");
  const int64_t size = length / chunk_num;
  // Each chunk is 3x1xsize. E.g. L = 12 and chunk_num = 3 give chunks of 4, with chunk 1 holding
  // columns 4..7 of every axis.
  out.assign(chunk_num, PositionIds(3, std::vector<std::vector<int32_t>>(1)));
  for (int64_t c = 0; c < chunk_num; ++c) {
    for (size_t axis = 0; axis < 3; ++axis) {
      const auto first = position_ids[axis][0].begin() + c * size;
      out[c][axis][0].assign(first, first + size);
    }
  }
  return 0;
}

int32_t SplitCausalMask(const MaskRows& mask, int64_t chunk_num, std::vector<MaskRows>& out) {
  // values holds the mask row by row, rows x cols.
  if (mask.rows < 1 || mask.cols < 1) return Refuse(out, "causal_mask must be shape [1,1,*,*].");
  if (static_cast<int64_t>(mask.values.size()) != mask.rows * mask.cols) {
    return Refuse(out, "Inner rows have inconsistent length.");
  }
  if (chunk_num <= 0) return Refuse(out, "chunk_num must be > 0.");
  if (mask.rows % chunk_num != 0) return Refuse(out, "q_len must be divisible by chunk_num.");
  const int64_t rows = mask.rows / chunk_num;
  out.resize(chunk_num);
  for (int64_t c = 0; c < chunk_num; ++c) {
    out[c].rows = rows;
    out[c].cols = mask.cols;
    // Chunk c takes query rows c*rows up to (c+1)*rows with every column. E.g. an 8x8 mask in 2
    // chunks gives two 4x8 masks.
    const auto first = mask.values.begin() + c * rows * mask.cols;
    out[c].values.assign(first, first + rows * mask.cols);
  }
  return 0;
}

int32_t SplitInputsEmbeds(const std::vector<std::vector<float>>& embeds, int64_t chunk_num,
                          std::vector<std::vector<float>>& out) {
  if (chunk_num <= 0) return Refuse(out, "chunk_num must be > 0");
  const int64_t rows = static_cast<int64_t>(embeds.size());
  if (rows % chunk_num != 0) return Refuse(out, "rows not divisible by num_chunks");
  // Empty embeds pass with width 0 and yield chunk_num empty chunks.
  const size_t width = embeds.empty() ? 0 : embeds[0].size();
  for (const auto& row : embeds) {
    if (row.size() != width) return Refuse(out, "embedding rows have unequal widths");
  }
  const int64_t per_chunk = rows / chunk_num;
  out.assign(chunk_num, {});
  for (int64_t c = 0; c < chunk_num; ++c) {
    // Each chunk is flat: per_chunk rows end to end, per_chunk * width floats.
    out[c].reserve(per_chunk * width);
    for (int64_t r = c * per_chunk; r < (c + 1) * per_chunk; ++r) {
      out[c].insert(out[c].end(), embeds[r].begin(), embeds[r].end());
    }
  }
  return 0;
}

}  // namespace torv::lm_model::omni
