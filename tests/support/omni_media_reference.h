// Calls of the omni media reference (tests/reference/omni_media_reference.py), run by
// TORV_REFERENCE_PYTHON from TORV_REFERENCE_DIR: the encoders' rows of a sound clip and of a
// video file through an omni bundle's packs, and the samples of a video's sound track, for
// ReferenceOmniAnswer (support/omni_reference.h).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/omni_bundle.h"
#include "support/reference_files.h"
#include "support/run_command.h"

namespace torv::testing {

// Runs the script with the arguments; its output parsed, or null after failing the test with the
// command and what it printed.
inline nlohmann::json RunOmniMediaReference(const std::string& arguments) {
  const std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                              ShellQuote(ReferencePath("omni_media_reference.py")) + " " +
                              arguments + " 2>&1";
  const CommandResult result = RunCommand(command);
  EXPECT_EQ(result.exit_code, 0) << command << "\n"
                                 << result.out
                                 << " (scripts/setup.sh installs ffmpeg, python3-numpy and "
                                    "python3-opencv)";
  if (result.exit_code != 0) return nullptr;
  return nlohmann::json::parse(result.out, nullptr, false);
}

struct OmniAudioRows {
  std::string rows_npy;      // [rows, E] float64, empty after a failure
  int32_t valid_frames = 0;  // frames of the clip's features, at most 3000
  int32_t placeholders = 0;  // audio placeholders of its prompt block
  int64_t rows = 0;
};

// The audio encoder's rows of a clip: a 16-bit mono 16 kHz .wav, or float32 samples in an .npy.
// The rows are written beside the clip.
inline OmniAudioRows ReferenceOmniAudioRows(const OmniBundle& bundle, const std::string& clip) {
  const bool wav = clip.size() > 4 && clip.compare(clip.size() - 4, 4, ".wav") == 0;
  const std::string rows_npy = clip + ".audio_rows.npy";
  const nlohmann::json json =
      RunOmniMediaReference("audio " + ShellQuote(bundle.dir) + (wav ? " --wav " : " --samples ") +
                            ShellQuote(clip) + " --out " + ShellQuote(rows_npy));
  OmniAudioRows rows;
  if (!json.is_object()) return rows;
  rows.rows_npy = rows_npy;
  rows.valid_frames = json.at("valid_frames").get<int32_t>();
  rows.placeholders = json.at("placeholders").get<int32_t>();
  rows.rows = json.at("rows").get<int64_t>();
  return rows;
}

struct OmniVideoRows {
  std::string rows_npy;                 // [pairs x 256, E] float64, empty after a failure
  std::array<int, 3> grid = {0, 0, 0};  // pairs, 32, 32
  std::vector<int64_t> frames;          // decoded frame numbers sampled, in order
};

// The vision encoder's rows of a video file's sampled frames, written beside the file.
inline OmniVideoRows ReferenceOmniVideoRows(const OmniBundle& bundle, const std::string& video) {
  const std::string rows_npy = video + ".video_rows.npy";
  const nlohmann::json json =
      RunOmniMediaReference("video " + ShellQuote(bundle.dir) + " " + ShellQuote(video) +
                            " --out " + ShellQuote(rows_npy));
  OmniVideoRows rows;
  if (!json.is_object()) return rows;
  rows.rows_npy = rows_npy;
  rows.grid = json.at("grid").get<std::array<int, 3>>();
  rows.frames = json.at("frames").get<std::vector<int64_t>>();
  return rows;
}

// The samples of the first sound track of a media file (a WAV, or a video with its sound; 16-bit
// PCM, mono, 16 kHz, as the test made it), at most 30 seconds, written as float32 [n] beside the
// file for ReferenceOmniAudioRows: its path, or empty after a failure.
inline std::string ReferenceOmniSoundTrack(const std::string& media) {
  const std::string samples_npy = media + ".sound.npy";
  const nlohmann::json json =
      RunOmniMediaReference("sound " + ShellQuote(media) + " " + ShellQuote(samples_npy));
  return json.is_object() ? samples_npy : "";
}

}  // namespace torv::testing
