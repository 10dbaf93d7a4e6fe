// Three-axis rotary position ids (time, height, width) of an omni prompt: text advances the three
// axes together, an image or video token carries its place in the merged patch grid, an audio
// token advances one step per token, and a video with its sound track interleaves two-second
// stretches of both.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace torv::lm_model::omni {

// Three rows of equal length: time, height, width.
using PositionBlock = std::array<std::vector<int32_t>, 3>;
using PositionList = std::vector<PositionBlock>;
// [3][1][n], the layout the prefill splits and the rotary tables read.
using PositionIds = std::vector<std::vector<std::vector<int32_t>>>;

// A patch grid in patches before the 2 x 2 merge: t frames of h x w.
struct Grid {
  int32_t t = 0;
  int32_t h = 0;
  int32_t w = 0;
};

// The rows a grid's patches make after the encoder's 2 x 2 merge.
inline constexpr int64_t MergedRows(const Grid& grid) {
  return static_cast<int64_t>(grid.t) * grid.h * grid.w / 4;
}

// What the position ids of a prompt depend on besides its ids.
struct RopeMedia {
  bool has_image = false;
  Grid image;
  bool has_video = false;
  Grid video;
  float video_second_per_grid = 0.0f;
  int32_t audio_token_count = 0;
  bool audio_from_video = false;  // the video's sound track is the request's audio
};

// Largest value of the last block plus one; 0 for an empty list or an empty last block.
int32_t GetStFromList(const PositionList& list);
// Appends a block of len positions start, start + 1, ... on all three axes.
void AppendLlmPositionIds(PositionList& list, int32_t len, int32_t start);
// Positions of a merged grid: for each time in t_index, rows then columns (columns fastest) of the
// (h / merge) x (w / merge) merged patches, offset by start on each axis.
PositionBlock GetLlmPosIdsForVision(int32_t start, int32_t merge,
                                    const std::vector<int32_t>& t_index, int32_t h, int32_t w);
// Cuts positions into runs whose values, less origin, stay below per_chunk, 2 x per_chunk, ...:
// (begin, end) index pairs. An empty input gives the single pair (0, 0); a jump over several
// boundaries at one element makes one boundary only.
std::vector<std::pair<int64_t, int64_t>> GetChunkedIndex(const std::vector<int32_t>& positions,
                                                         int64_t per_chunk, int64_t origin = 0);

// The placeholders of a video with its sound track between its opening (vision start, audio
// start) and its closing (audio end, vision end): two-second stretches of the video's merged
// patches, each followed by the audio tokens of the same two seconds, as GetRopeIndex places
// them. 0, or -1 after one error line when the video grid does not merge or there are no audio
// tokens.
int32_t InterleavedPlaceholders(const RopeMedia& media, std::vector<int32_t>& ids);

// The position ids of ids, [3][1][ids.size()]. Without an image or video every axis counts
// 0, 1, ... . 0, or -1 after one error line when the media blocks in ids disagree with media (a
// segment without its placeholders, a grid that does not merge, or blocks that do not cover the
// prompt exactly): the ids would otherwise be written past the prompt or miss tokens.
int32_t GetRopeIndex(const std::vector<int32_t>& ids, const RopeMedia& media, PositionIds& out);

}  // namespace torv::lm_model::omni
