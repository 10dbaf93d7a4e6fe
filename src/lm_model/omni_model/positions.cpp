/*
 * Builds three-axis (time, row, column) rotary position ids for a prompt of token ids. Without
 * image or video, GetRopeIndex gives every axis 0..n-1. Otherwise SegmentWalk finds each audio,
 * image or video placeholder run in prompt order, appends a text block for the tokens before it,
 * then a block for the media, and advances its cursor st_ past it. Each new block starts one past
 * the largest value in the last block, as GetStFromList reads it. A video with its sound track
 * interleaves video and audio chunks of 50 time steps, and InterleavedPlaceholders builds the
 * placeholder ids in that same order. At the end the blocks are joined per axis, and the result
 * must have exactly one position per prompt token.
 */
#include "lm_model/omni_model/positions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lm_model/omni_model/omni_tokens.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The text decoder was trained with 25 time positions per second of video or audio.
constexpr double kTimeStepsPerSecond = 25.0;
// Vision tokens are 2 x 2 merged patches.
constexpr int32_t kMerge = 2;
// A video with its sound track alternates stretches of 50 time steps (two seconds).
constexpr int64_t kInterleaveSteps = 50;
// No real grid comes near this many patches a side or frames; it keeps every product in range.
constexpr int32_t kMaxGridSide = 1 << 14;

// Text tokens get the same consecutive value on all three axes, continuing from one past the
// previous block's largest value.
void AppendText(PositionList& list, int64_t len) {
  AppendLlmPositionIds(list, static_cast<int32_t>(len), GetStFromList(list));
}

// An empty block would make the next start 0, so none is ever appended.
void AppendBlock(PositionList& list, PositionBlock block) {
  // Only axis 0 is tested because every builder here fills the three axes to the same length.
  if (!block[0].empty()) list.push_back(std::move(block));
}

// Copies columns [begin, end) of every axis; the caller's chunk bounds must lie inside the block.
PositionBlock Columns(const PositionBlock& block, int64_t begin, int64_t end) {
  PositionBlock part;
  for (size_t axis = 0; axis < 3; ++axis) {
    part[axis].assign(block[axis].begin() + begin, block[axis].begin() + end);
  }
  return part;
}

// First index >= from holding id, or `missing` when there is none.
int64_t FirstAt(const std::vector<int32_t>& ids, int32_t id, int64_t from, int64_t missing) {
  if (from >= static_cast<int64_t>(ids.size())) return missing;
  const auto it = std::find(ids.begin() + from, ids.end(), id);
  return it == ids.end() ? missing : it - ids.begin();
}

bool GridMerges(const Grid& grid, const char* what) {
  // Rejects empty, oversized or odd-sided grids. For example, 1 x 28 x 28 passes, and 1 x 27 x 28
  // fails because 27 rows cannot be merged in pairs.
  if (grid.t <= 0 || grid.h <= 0 || grid.w <= 0 || grid.t > kMaxGridSide || grid.h > kMaxGridSide ||
      grid.w > kMaxGridSide || grid.h % kMerge != 0 || grid.w % kMerge != 0) {
    TORV_LOG_ERROR(kTag, "the {} grid {} x {} x {} is no grid of merged patches", what, grid.t,
                   grid.h, grid.w);
    return false;
  }
  return true;
}

int64_t MergedTokens(const Grid& grid) {
  // For example, a 2 x 28 x 28 grid gives 2 * 28 * 28 / 4 = 392 merged tokens.
  return static_cast<int64_t>(grid.t) * grid.h * grid.w / (kMerge * kMerge);
}

bool ImageTimes(const Grid& grid, std::vector<int32_t>& times) {
  if (!GridMerges(grid, "image")) return false;
  times.resize(grid.t);
  // Image frames are one second apart: one frame gets time 0, a second gets 25.
  for (int32_t k = 0; k < grid.t; ++k) times[k] = static_cast<int32_t>(k * kTimeStepsPerSecond);
  return true;
}

// Time positions of the video's frame groups, truncated like the decoder's training data.
bool VideoTimes(const RopeMedia& media, std::vector<int32_t>& times) {
  if (!GridMerges(media.video, "video")) return false;
  // Step in time positions per frame group. For example, 2.0 seconds per group gives a step of 50
  // and times 0, 50, 100, each truncated by the cast.
  const double step = static_cast<double>(media.video_second_per_grid) * kTimeStepsPerSecond;
  const double last = step * (media.video.t - 1);
  // NaN, infinite or negative steps, and a last time above half the int32 range, are refused
  // before any time is cast to int32.
  if (!std::isfinite(step) || step < 0.0 || last > std::numeric_limits<int32_t>::max() / 2) {
    TORV_LOG_ERROR(kTag, "a video grid of {} seconds per frame group has no time positions",
                   media.video_second_per_grid);
    return false;
  }
  times.resize(media.video.t);
  for (int32_t k = 0; k < media.video.t; ++k) times[k] = static_cast<int32_t>(k * step);
  return true;
}

// The walk over a prompt's media segments, in the order they appear.
class SegmentWalk {
 public:
  // Keeps references to ids and media, so both must outlive the walk; GetRopeIndex builds and runs
  // it within one expression.
  SegmentWalk(const std::vector<int32_t>& ids, const RopeMedia& media)
      : ids_(ids), media_(media), length_(static_cast<int64_t>(ids.size())) {}

  int32_t Run(PositionIds& out);

 private:
  // Text from st up to `marker_at` (exclusive), or a failure when the marker lies before st.
  bool TextUpTo(int64_t marker_at, int64_t markers);
  bool Audio(int64_t at);
  bool Vision(int64_t at, const Grid& grid, const std::vector<int32_t>& times, int32_t pad);
  bool VideoWithSound(int64_t at);
  // True when ids hold value at [from, from + count).
  bool Holds(int64_t from, int64_t count, int32_t value) const;
  // The block around `count` placeholders at `at` is whole: start marker, placeholders, end
  // marker. Otherwise its positions would belong to other tokens.
  bool WholeBlock(const char* what, int64_t at, int64_t count, int32_t start, int32_t pad,
                  int32_t end) const;
  // Logs that the interleaved block at `at` lacks its placeholders; false.
  bool SoundTrackBlockBroken(int64_t at, int64_t placeholders) const;

  const std::vector<int32_t>& ids_;
  const RopeMedia& media_;
  const int64_t length_;
  // Position blocks in prompt order; they are joined per axis only after every segment is placed.
  PositionList list_;
  // Index of the first prompt token that has no positions yet.
  int64_t st_ = 0;
};

bool SegmentWalk::Holds(int64_t from, int64_t count, int32_t value) const {
  // Out-of-range windows give false, so callers may probe at - 1 or past the end without indexing
  // outside ids.
  if (from < 0 || count < 0 || from + count > length_) return false;
  return std::all_of(ids_.begin() + from, ids_.begin() + from + count,
                     [value](int32_t id) { return id == value; });
}

bool SegmentWalk::WholeBlock(const char* what, int64_t at, int64_t count, int32_t start,
                             int32_t pad, int32_t end) const {
  // The start marker sits just before `at`, then come `count` placeholders and the end marker
  // right after them.
  if (Holds(at - 1, 1, start) && Holds(at, count, pad) && Holds(at + count, 1, end)) return true;
  TORV_LOG_ERROR(kTag, "the {} block at token {} does not hold its {} placeholders", what, at,
                 count);
  return false;
}

bool SegmentWalk::SoundTrackBlockBroken(int64_t at, int64_t placeholders) const {
  TORV_LOG_ERROR(kTag,
                 "the video block with its sound track at token {} does not hold its {} "
                 "placeholders",
                 at, placeholders);
  return false;
}

bool SegmentWalk::TextUpTo(int64_t at, int64_t markers) {
  // `markers` opening markers directly before `at` are positioned by the caller, not as text. For
  // example, st_ = 5, at = 12 and markers = 1 give text tokens 5..10 and the marker at 11.
  const int64_t text_len = at - st_ - markers;
  if (text_len < 0) {
    TORV_LOG_ERROR(kTag, "the media placeholders at token {} have no opening marker", at);
    return false;
  }
  if (text_len != 0) AppendText(list_, text_len);
  st_ += text_len;
  return true;
}

bool SegmentWalk::Audio(int64_t at) {
  const int32_t count = media_.audio_token_count;
  if (count <= 0) {
    TORV_LOG_ERROR(kTag, "audio placeholders at token {} but {} audio tokens", at, count);
    return false;
  }
  // The block is checked before any text is appended, so a broken block adds nothing to list_.
  if (!WholeBlock("audio", at, count, kAudioStartId, kAudioPadId, kAudioEndId) ||
      !TextUpTo(at, 1)) {
    return false;
  }
  // The start marker, the audio tokens and the end marker take consecutive values on all axes. If
  // the last value was 9, the marker gets 10, the audio 11..10 + count, and the end marker 11 +
  // count.
  AppendText(list_, 1);
  AppendLlmPositionIds(list_, count, GetStFromList(list_));
  AppendText(list_, 1);
  // st_ moves past the end marker, which sits at at + count.
  st_ = at + count + 1;
  return true;
}

bool SegmentWalk::Vision(int64_t at, const Grid& grid, const std::vector<int32_t>& times,
                         int32_t pad) {
  if (!WholeBlock(pad == kImagePadId ? "image" : "video", at, MergedTokens(grid), kVisionStartId,
                  pad, kVisionEndId) ||
      !TextUpTo(at, 1)) {
    return false;
  }
  AppendText(list_, 1);
  // Each axis is offset from the value after the start marker. For a 1 x 4 x 4 grid at start s,
  // time is s,s,s,s, rows s,s,s+1,s+1, and columns s,s+1,s,s+1; the end marker then takes s + 2.
  AppendBlock(list_, GetLlmPosIdsForVision(GetStFromList(list_), kMerge, times, grid.h, grid.w));
  AppendText(list_, 1);
  st_ = at + MergedTokens(grid) + 1;
  return true;
}

bool SegmentWalk::VideoWithSound(int64_t at) {
  std::vector<int32_t> times;
  const int32_t count = media_.audio_token_count;
  if (!VideoTimes(media_, times)) return false;
  if (count <= 0) {
    TORV_LOG_ERROR(kTag, "a video with its sound track at token {} but {} audio tokens", at, count);
    return false;
  }
  // Checked before the block's positions are built: a grid far larger than the prompt would
  // otherwise cost its whole size in memory first.
  const int64_t block_end = at + MergedTokens(media_.video) + count + 2;
  // block_end - 2 - at is the number of video and audio placeholders that the log reports.
  if (block_end > length_) return SoundTrackBlockBroken(at, block_end - 2 - at);
  const int64_t segment_start = st_;
  if (!TextUpTo(at, 2)) return false;
  const int64_t text_len = st_ - segment_start;
  const int32_t s = GetStFromList(list_);
  // Both start markers share position s, so the media positions begin at s + 1.
  AppendLlmPositionIds(list_, 1, s);  // vision start
  AppendLlmPositionIds(list_, 1, s);  // audio start
  const int32_t first = GetStFromList(list_);
  // Audio tokens take first..first + count - 1, identical on all three axes.
  PositionBlock audio;
  for (auto& row : audio) {
    row.resize(count);
    for (int32_t k = 0; k < count; ++k) row[k] = first + k;
  }
  const PositionBlock video =
      GetLlmPosIdsForVision(first, kMerge, times, media_.video.h, media_.video.w);
  // Splits by 50 time steps counted from first. For two frame groups of 4 tokens at times 0 and
  // 50, video gives (0,4),(4,8), and 120 audio tokens give (0,50),(50,100),(100,120).
  const auto video_chunks = GetChunkedIndex(video[0], kInterleaveSteps, first);
  const auto audio_chunks = GetChunkedIndex(audio[0], kInterleaveSteps, first);
  int64_t next = at;  // the token the next stretch must start at
  // `whole` is only accumulated inside the loop and tested afterwards; a broken block makes Run
  // return -1, so the blocks appended meanwhile are never used.
  bool whole = Holds(at - 2, 1, kVisionStartId) && Holds(at - 1, 1, kAudioStartId);
  for (size_t j = 0; j < std::max(video_chunks.size(), audio_chunks.size()); ++j) {
    if (j < video_chunks.size()) {
      const auto [begin, end] = video_chunks[j];
      whole = whole && Holds(next, end - begin, kVideoPadId);
      next += end - begin;
      // Video chunk j is followed by audio chunk j, and `next` checks that the prompt's
      // placeholders alternate in exactly that order.
      AppendBlock(list_, Columns(video, begin, end));
    }
    if (j < audio_chunks.size()) {
      const auto [begin, end] = audio_chunks[j];
      whole = whole && Holds(next, end - begin, kAudioPadId);
      next += end - begin;
      AppendBlock(list_, Columns(audio, begin, end));
    }
  }
  if (!whole || !Holds(next, 1, kAudioEndId) || !Holds(next + 1, 1, kVisionEndId)) {
    return SoundTrackBlockBroken(at, next - at);
  }
  // Both end markers share one value, one past the largest value of the last appended chunk.
  const int32_t after = GetStFromList(list_);
  AppendLlmPositionIds(list_, 1, after);  // audio end
  AppendLlmPositionIds(list_, 1, after);  // vision end
  // segment_start + text_len + 2 equals `at`, so st_ lands just past the vision end marker: at +
  // video tokens + count + 2.
  st_ = segment_start + text_len + 2 + count + MergedTokens(media_.video) + 2;
  return true;
}

int32_t SegmentWalk::Run(PositionIds& out) {
  int64_t images = 0;
  int64_t videos = 0;
  // Counts every audio start marker, including the one opening each video with its sound track.
  int64_t audios = std::count(ids_.begin(), ids_.end(), kAudioStartId);
  for (int64_t i = 0; i + 1 < length_; ++i) {
    if (ids_[i] != kVisionStartId) continue;
    const int32_t next = ids_[i + 1];
    if (next == kImagePadId) ++images;
    // With audio_from_video, a video is a vision start followed directly by an audio start rather
    // than by a video pad.
    if (next == (media_.audio_from_video ? kAudioStartId : kVideoPadId)) ++videos;
  }
  // With audio_from_video, each video is already counted among the audio start markers, so videos
  // are not added again. One image plus one video with sound gives 1 + 1 = 2 segments.
  const int64_t segments = media_.audio_from_video ? images + audios : images + videos + audios;
  std::vector<int32_t> image_times;
  std::vector<int32_t> video_times;
  // Times are built once per kind, and only when that kind occurs; VideoWithSound builds its own.
  if (images > 0 && !ImageTimes(media_.image, image_times)) return -1;
  if (videos > 0 && !media_.audio_from_video && !VideoTimes(media_, video_times)) return -1;
  // `none` exceeds every index, so std::min picks the earliest kind that is present.
  const int64_t none = length_ + 1;
  for (int64_t segment = 0; segment < segments; ++segment) {
    const int64_t image_at = images > 0 ? FirstAt(ids_, kImagePadId, st_, none) : none;
    const int64_t video_at = videos > 0 ? FirstAt(ids_, kVideoPadId, st_, none) : none;
    const int64_t audio_at = audios > 0 ? FirstAt(ids_, kAudioPadId, st_, none) : none;
    bool placed = false;
    // The earliest placeholder wins, and ties go to audio, then image. With audio_from_video, the
    // video branch consumes one video and one audio segment.
    if (std::min({image_at, video_at, audio_at}) == none) {
      TORV_LOG_ERROR(kTag, "media segment {} of {} has no placeholders after token {}", segment + 1,
                     segments, st_);
    } else if (audio_at <= std::min(image_at, video_at)) {
      placed = Audio(audio_at);
      --audios;
    } else if (image_at <= video_at) {
      placed = Vision(image_at, media_.image, image_times, kImagePadId);
      --images;
    } else if (!media_.audio_from_video) {
      placed = Vision(video_at, media_.video, video_times, kVideoPadId);
      --videos;
    } else {
      placed = VideoWithSound(video_at);
      --videos;
      --audios;
    }
    if (!placed) return -1;
  }
  // Tokens after the last media block become trailing text.
  if (st_ < length_) AppendText(list_, length_ - st_);

  // The output has the shape [3][1][length]: one row per axis, joined from the blocks in order.
  out.assign(3, std::vector<std::vector<int32_t>>(1));
  for (size_t axis = 0; axis < 3; ++axis) {
    std::vector<int32_t>& row = out[axis][0];
    row.reserve(length_);
    for (const PositionBlock& block : list_) {
      row.insert(row.end(), block[axis].begin(), block[axis].end());
    }
  }
  // Catches blocks whose lengths disagree with the tokens they cover, for example a grid whose
  // merged count differs from its positions.
  if (static_cast<int64_t>(out[0][0].size()) != length_) {
    TORV_LOG_ERROR(kTag, "the media blocks give {} positions for a prompt of {} tokens",
                   out[0][0].size(), length_);
    out.clear();
    return -1;
  }
  return 0;
}

}  // namespace

int32_t GetStFromList(const PositionList& list) {
  // Only the last block is read, so positions rely on each block being appended after the ones it
  // follows. An empty list gives 0.
  if (list.empty() || list.back()[0].empty()) return 0;
  int32_t largest = std::numeric_limits<int32_t>::min();
  for (const auto& row : list.back()) {
    for (const int32_t value : row) largest = std::max(largest, value);
  }
  return largest + 1;
}

void AppendLlmPositionIds(PositionList& list, int32_t len, int32_t start) {
  PositionBlock block;
  for (auto& row : block) {
    // A negative length gives empty rows, which AppendBlock drops.
    row.resize(std::max(len, 0));
    for (int32_t k = 0; k < len; ++k) row[k] = start + k;
  }
  AppendBlock(list, std::move(block));
}

PositionBlock GetLlmPosIdsForVision(int32_t start, int32_t merge,
                                    const std::vector<int32_t>& t_index, int32_t h, int32_t w) {
  // A non-positive merge gives no rows or columns, so the block is empty.
  const int32_t rows = merge > 0 ? h / merge : 0;
  const int32_t cols = merge > 0 ? w / merge : 0;
  PositionBlock block;
  const size_t count = t_index.size() * std::max(rows, 0) * std::max(cols, 0);
  for (auto& row : block) row.reserve(count);
  // Tokens run time-major, then by row, then by column, matching the placeholder order.
  for (const int32_t time : t_index) {
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < cols; ++x) {
        block[0].push_back(start + time);
        block[1].push_back(start + y);
        block[2].push_back(start + x);
      }
    }
  }
  return block;
}

std::vector<std::pair<int64_t, int64_t>> GetChunkedIndex(const std::vector<int32_t>& positions,
                                                         int64_t per_chunk, int64_t origin) {
  std::vector<std::pair<int64_t, int64_t>> chunks;
  const int64_t count = static_cast<int64_t>(positions.size());
  int64_t begin = 0;
  int64_t chunk = 1;
  for (int64_t i = 0; i < count; ++i) {
    // A boundary is set each time a position, taken relative to origin, reaches the next multiple
    // of per_chunk. Only one boundary is added per position, even if a position jumps several
    // multiples.
    if (positions[i] - origin >= per_chunk * chunk) {
      chunks.emplace_back(begin, i);
      begin = i;
      ++chunk;
    }
  }
  // There is always a final pair, so empty positions give one pair (0, 0).
  chunks.emplace_back(begin, count);
  return chunks;
}

int32_t InterleavedPlaceholders(const RopeMedia& media, std::vector<int32_t>& ids) {
  std::vector<int32_t> times;
  if (!VideoTimes(media, times)) return -1;
  const int32_t count = media.audio_token_count;
  if (count <= 0) {
    TORV_LOG_ERROR(kTag, "a video with its sound track needs audio tokens, not {}", count);
    return -1;
  }
  // Tokens per frame group. Each group's time is repeated that many times, mirroring the time axis
  // of GetLlmPosIdsForVision without its start.
  const int64_t per_time = MergedTokens(media.video) / media.video.t;
  std::vector<int32_t> video_times;
  video_times.reserve(static_cast<size_t>(MergedTokens(media.video)));
  for (const int32_t time : times) video_times.insert(video_times.end(), per_time, time);
  std::vector<int32_t> audio_times(static_cast<size_t>(count));
  std::iota(audio_times.begin(), audio_times.end(), 0);
  const auto video_chunks = GetChunkedIndex(video_times, kInterleaveSteps);
  const auto audio_chunks = GetChunkedIndex(audio_times, kInterleaveSteps);
  ids.clear();
  ids.reserve(video_times.size() + audio_times.size());
  // This is the same video-then-audio alternation that VideoWithSound checks with Holds.
  for (size_t j = 0; j < std::max(video_chunks.size(), audio_chunks.size()); ++j) {
    if (j < video_chunks.size()) {
      ids.insert(ids.end(), video_chunks[j].second - video_chunks[j].first, kVideoPadId);
    }
    if (j < audio_chunks.size()) {
      ids.insert(ids.end(), audio_chunks[j].second - audio_chunks[j].first, kAudioPadId);
    }
  }
  return 0;
}

int32_t GetRopeIndex(const std::vector<int32_t>& ids, const RopeMedia& media, PositionIds& out) {
  // Only image or video flags start the walk; any other prompt, audio included, gets positions
  // 0..n-1 on every axis.
  if (media.has_image || media.has_video) return SegmentWalk(ids, media).Run(out);
  const int32_t length = static_cast<int32_t>(ids.size());
  out.assign(3, std::vector<std::vector<int32_t>>(1, std::vector<int32_t>(length)));
  for (auto& axis : out) {
    for (int32_t k = 0; k < length; ++k) axis[0][k] = k;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
