// Calls of the omni reference (tests/reference/omni_reference.py): the greedy answer of an omni
// bundle's text decoder, run in NumPy over whole sequences with the inputs quantised as the engine
// feeds them, which the engine's omni model is checked against.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/language_model_reference.h"
#include "support/omni_bundle.h"
#include "support/reference_files.h"
#include "support/run_command.h"

namespace torv::testing {

// The grid of the omni vision encoder's default image: 32 x 32 patches, 256 rows.
inline constexpr std::array<int, 3> kOmniImageGrid = {1, 32, 32};

struct OmniReferenceAnswer {
  std::vector<int32_t> tokens;  // greedy, ending with kOmniTurnEnd if the answer ended
  // Per token: the largest float logit minus the second largest; below the logits' rounding
  // (their int16 step) the engine may pick either token.
  std::vector<double> margins;
};

// Runs the script with the arguments; its standard output and exit status, failing the test
// (naming the command) unless the status is 0 or the call expects a refusal.
inline CommandResult RunOmniReference(const std::string& arguments, bool expect_success = true) {
  const std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                              ShellQuote(ReferencePath("omni_reference.py")) + " " + arguments +
                              (expect_success ? "" : " 2>&1");
  const CommandResult result = RunCommand(command);
  if (expect_success) {
    EXPECT_EQ(result.exit_code, 0) << command << " (scripts/setup.sh installs python3-numpy)";
  }
  return result;
}

inline std::string GridArgument(const std::array<int, 3>& grid) {
  return std::to_string(grid[0]) + "," + std::to_string(grid[1]) + "," + std::to_string(grid[2]);
}

// What a prompt's placeholders receive in a reference run: the encoders' rows ([rows, E] .npy,
// one per placeholder, in order) and the grids of the image and video blocks. An empty path or a
// grid of {0, 0, 0} leaves that medium out.
struct OmniReferenceMedia {
  std::string image_rows_npy;  // over the image placeholders (151655)
  std::array<int, 3> image_grid = {0, 0, 0};
  std::string audio_rows_npy;  // over the audio placeholders (151646): a clip or a sound track
  std::string video_rows_npy;  // over the video placeholders (151656)
  std::array<int, 3> video_grid = {0, 0, 0};
  bool audio_from_video = false;  // the audio is the video's sound track, interleaved with it
};

// The options of the media's grids and of a sound track.
inline std::string OmniMediaLayoutArguments(const OmniReferenceMedia& media) {
  std::string arguments;
  if (media.image_grid[0] > 0) arguments += " --image-grid " + GridArgument(media.image_grid);
  if (media.video_grid[0] > 0) arguments += " --video-grid " + GridArgument(media.video_grid);
  if (media.audio_from_video) arguments += " --audio-from-video";
  return arguments;
}

// The arguments of a greedy run: the prompt, the steps, the end token and the media.
inline std::string OmniGreedyArguments(const OmniBundle& bundle, const std::vector<int32_t>& ids,
                                       int steps, const OmniReferenceMedia& media,
                                       const std::string& logits_npy) {
  std::string arguments = "greedy " + ShellQuote(bundle.dir) + " --ids " + JoinIds(ids) +
                          " --steps " + std::to_string(steps) + " --eos " +
                          std::to_string(kOmniTurnEnd) + OmniMediaLayoutArguments(media);
  const std::pair<const char*, const std::string*> rows[] = {
      {" --image-rows ", &media.image_rows_npy},
      {" --audio-rows ", &media.audio_rows_npy},
      {" --video-rows ", &media.video_rows_npy}};
  for (const auto& [option, path] : rows) {
    if (!path->empty()) arguments += option + ShellQuote(*path);
  }
  if (!logits_npy.empty()) arguments += " --logits " + ShellQuote(logits_npy);
  return arguments;
}

// The reference's first `steps` greedy tokens after the prompt ids (stopping after the end of
// the turn) with the media's rows written over their placeholders; empty after a failure. With
// logits_npy, each step's float logits are saved there ([steps, V] float32).
inline OmniReferenceAnswer ReferenceOmniAnswer(const OmniBundle& bundle,
                                               const std::vector<int32_t>& ids, int steps,
                                               const OmniReferenceMedia& media,
                                               const std::string& logits_npy = "") {
  const CommandResult result =
      RunOmniReference(OmniGreedyArguments(bundle, ids, steps, media, logits_npy));
  OmniReferenceAnswer answer;
  if (result.exit_code != 0) return answer;
  const nlohmann::json json = nlohmann::json::parse(result.out);
  answer.tokens = json.at("tokens").get<std::vector<int32_t>>();
  answer.margins = json.at("margins").get<std::vector<double>>();
  return answer;
}

// The same for a prompt of text and at most one image, whose vision encoder's rows image_rows_npy
// holds.
inline OmniReferenceAnswer ReferenceOmniAnswer(
    const OmniBundle& bundle, const std::vector<int32_t>& ids, int steps,
    const std::string& image_rows_npy = "", const std::array<int, 3>& image_grid = kOmniImageGrid,
    const std::string& logits_npy = "") {
  OmniReferenceMedia media;
  if (!image_rows_npy.empty()) {
    media.image_rows_npy = image_rows_npy;
    media.image_grid = image_grid;
  }
  return ReferenceOmniAnswer(bundle, ids, steps, media, logits_npy);
}

// The vision reference's rows (vision_reference.py) for one block of patches through the bundle's
// vision encoder: patches_npy holds [G², 6 P²] values as the engine lays them out, rows_npy
// receives [G² / 4, E] float64 rows for ReferenceOmniAnswer. False after a failure.
inline bool ReferenceOmniVisionRows(const OmniBundle& bundle, const std::string& patches_npy,
                                    const std::string& rows_npy) {
  const std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                              ShellQuote(ReferencePath("vision_reference.py")) + " " +
                              ShellQuote(bundle.vision_pack) + " --model visual --pixels " +
                              ShellQuote(patches_npy) + " --out " + ShellQuote(rows_npy) + " 2>&1";
  const CommandResult result = RunCommand(command);
  EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.out;
  return result.exit_code == 0;
}

// The [3][n] positions the reference gives the prompt (its blocks laid out by the media's grids
// and sound track; rows are not read) and then `steps` generated tokens; empty after a failure.
inline std::vector<std::vector<int64_t>> ReferenceOmniPositions(const std::vector<int32_t>& ids,
                                                                int steps,
                                                                const OmniReferenceMedia& media) {
  const CommandResult result =
      RunOmniReference("positions --ids " + JoinIds(ids) + " --steps " + std::to_string(steps) +
                       OmniMediaLayoutArguments(media));
  if (result.exit_code != 0) return {};
  return nlohmann::json::parse(result.out).get<std::vector<std::vector<int64_t>>>();
}

// The same for a prompt of text and at most one image of the grid.
inline std::vector<std::vector<int64_t>> ReferenceOmniPositions(
    const std::vector<int32_t>& ids, int steps = 0,
    const std::array<int, 3>* image_grid = nullptr) {
  OmniReferenceMedia media;
  if (image_grid != nullptr) media.image_grid = *image_grid;
  return ReferenceOmniPositions(ids, steps, media);
}

}  // namespace torv::testing
