// GetRopeIndex against the NumPy reference of tests/reference/omni_positions_reference.py on
// prompts of the shipped model's sizes: a full image after text, an image with audio, a video of
// several frame groups, and a video whose sound track interleaves with it over several stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm_model/omni_model/omni_tokens.h"
#include "lm_model/omni_model/positions.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "unit/lm_model/omni/rope_media.h"

namespace torv::lm_model::omni {
namespace {

using Json = nlohmann::json;
using testing_media::WithImage;
using testing_media::WithVideo;

// Text ids of a rendered turn; any ids below the special tokens serve.
std::vector<int32_t> Words(int32_t count, int32_t seed) {
  std::vector<int32_t> ids(count);
  // Deterministic ids below 151000; seed 1 gives 7919 for its first word.
  for (int32_t k = 0; k < count; ++k) ids[k] = (seed * 7919 + k * 104729) % 151000;
  return ids;
}

void Append(std::vector<int32_t>& ids, const std::vector<int32_t>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
}

std::vector<int32_t> VisionBlock(const Grid& grid, int32_t pad) {
  std::vector<int32_t> block = {kVisionStartId};
  // Each merge of 2 × 2 patches is one token, so a {1, 32, 32} image gives 256 pad ids between
  // start and end.
  block.insert(block.end(), static_cast<size_t>(grid.t) * grid.h * grid.w / 4, pad);
  block.push_back(kVisionEndId);
  return block;
}

std::vector<int32_t> AudioBlock(int32_t tokens) {
  std::vector<int32_t> block = {kAudioStartId};
  block.insert(block.end(), tokens, kAudioPadId);
  block.push_back(kAudioEndId);
  return block;
}

// The interleaved block of a video with its sound: stretches of two seconds of each in turn.
std::vector<int32_t> VideoWithSoundBlock(const Grid& grid, float seconds, int32_t audio_tokens) {
  // Each frame group's tokens share one time, group k × seconds × 25. Audio tokens take times 0,
  // 1, 2 and so on, and both lists are cut into chunks of width 50.
  std::vector<int32_t> video_times;
  for (int32_t k = 0; k < grid.t; ++k) {
    video_times.insert(video_times.end(), grid.h * grid.w / 4,
                       static_cast<int32_t>(k * seconds * 25));
  }
  std::vector<int32_t> audio_times(audio_tokens);
  for (int32_t k = 0; k < audio_tokens; ++k) audio_times[k] = k;
  const auto cv = GetChunkedIndex(video_times, 50);
  const auto ca = GetChunkedIndex(audio_times, 50);
  // Chunks alternate, video chunk j before audio chunk j, until both run out. The starts open
  // vision then audio and the ends close in the reverse order.
  std::vector<int32_t> block = {kVisionStartId, kAudioStartId};
  for (size_t j = 0; j < std::max(cv.size(), ca.size()); ++j) {
    if (j < cv.size()) block.insert(block.end(), cv[j].second - cv[j].first, kVideoPadId);
    if (j < ca.size()) block.insert(block.end(), ca[j].second - ca[j].first, kAudioPadId);
  }
  block.push_back(kAudioEndId);
  block.push_back(kVisionEndId);
  return block;
}

struct OracleCase {
  std::vector<int32_t> ids;
  RopeMedia media;
};

// The turn's text, then the media blocks in order, then the answer's opening.
std::vector<int32_t> Prompt(int32_t seed, int32_t words,
                            const std::vector<std::vector<int32_t>>& blocks) {
  std::vector<int32_t> ids = Words(words, seed);
  for (const auto& block : blocks) Append(ids, block);
  Append(ids, Words(5, seed + 1));
  return ids;
}

std::vector<OracleCase> Cases() {
  const Grid image = {1, 32, 32};
  const Grid wide = {1, 16, 24};
  const Grid video = {4, 16, 16};
  const Grid clip = {6, 8, 8};
  // Each case's media matches its block: the image with 75 audio tokens pairs with AudioBlock(75),
  // and the clip's 150 tokens come from its own sound track.
  return {
      {Prompt(1, 30, {VisionBlock(image, kImagePadId)}), WithImage(image, 0)},
      {Prompt(3, 12, {VisionBlock(wide, kImagePadId), AudioBlock(75)}), WithImage(wide, 75)},
      {Prompt(5, 20, {VisionBlock(video, kVideoPadId)}), WithVideo(video, 2.0f, 0, false)},
      {Prompt(7, 14, {VideoWithSoundBlock(clip, 1.0f, 150)}), WithVideo(clip, 1.0f, 150, true)},
  };
}

Json GridJson(bool present, const Grid& grid) {
  // JSON null marks media that is absent, rather than a grid of zeros.
  return present ? Json{grid.t, grid.h, grid.w} : Json();
}

// Writes all cases to one JSON file, runs the Python reference once with that file on stdin, and
// expects one result per case, each holding three axes of positions.
TEST(RopeIndexOracle, MatchesTheNumPyReferenceOnModelSizedPrompts) {
  const std::vector<OracleCase> cases = Cases();
  Json request = Json::array();
  for (const OracleCase& c : cases) {
    request.push_back({{"ids", c.ids},
                       {"image_grid", GridJson(c.media.has_image, c.media.image)},
                       {"video_grid", GridJson(c.media.has_video, c.media.video)},
                       {"second_per_grid", c.media.video_second_per_grid},
                       {"audio_tokens", c.media.audio_token_count},
                       {"audio_from_video", c.media.audio_from_video}});
  }
  const testing::TempDir dir;
  const std::string input = dir.Write("cases.json", request.dump()).string();
  const testing::CommandResult result =
      testing::RunCommand(std::string(TORV_REFERENCE_PYTHON) + " " + TORV_REFERENCE_DIR +
                          "/omni_positions_reference.py < '" + input + "'");
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const Json expected = Json::parse(result.out);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    PositionIds ids;
    ASSERT_EQ(GetRopeIndex(cases[i].ids, cases[i].media, ids), 0) << "case " << i;
    for (size_t axis = 0; axis < 3; ++axis) {
      // Only the first batch row of each axis is compared with the reference.
      EXPECT_EQ(ids[axis][0], expected[i][axis].get<std::vector<int32_t>>())
          << "case " << i << ", axis " << axis;
    }
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
