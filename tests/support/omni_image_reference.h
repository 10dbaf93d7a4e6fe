// The omni image road's reference, tests/reference/omni_image_reference.py, run by
// TORV_REFERENCE_PYTHON (Debian's interpreter with python3-numpy and python3-opencv) from
// TORV_REFERENCE_DIR: an image file, or pairs of a video's RGB frames, to the vision encoder's
// patch blocks, float32 [1024, 1176] each in a .npy file, the --pixels input of
// vision_reference.py --model omni_vision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace torv::testing {

// Runs the reference once over (image, block .npy) pairs. Empty on success, else the command and
// its exit code.
inline std::string RunOmniImageReference(
    const std::vector<std::pair<std::string, std::string>>& image_and_block) {
  std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                        ShellQuote(ReferencePath("omni_image_reference.py"));
  for (const auto& [image, block] : image_and_block) {
    command += " " + ShellQuote(image) + " " + ShellQuote(block);
  }
  const CommandResult result = RunCommand(command);
  if (result.exit_code == 0) return "";
  return command + " exited with " + std::to_string(result.exit_code) +
         " (scripts/setup.sh installs python3-numpy and python3-opencv)";
}

// The reference block of one image file, written below dir as the image's file name with
// ".block.npy" appended: its path, or empty with failure set.
inline std::string OmniImageReferenceBlock(const TempDir& dir, const std::string& image_path,
                                           std::string& failure) {
  const std::string block =
      dir.Path(std::filesystem::path(image_path).filename().string() + ".block.npy");
  failure = RunOmniImageReference({{image_path, block}});
  return failure.empty() ? block : "";
}

// The reference blocks of a video's frames: frames_path holds its decoded frames one after another
// as packed 8-bit RGB of width x height, and the frames numbered in frame_numbers (repeats
// allowed) make one block per consecutive pair, all written to out_npy. Empty on success, else
// the command and its exit code.
inline std::string RunOmniVideoFramesReference(int32_t width, int32_t height,
                                               const std::string& frames_path,
                                               const std::vector<int64_t>& frame_numbers,
                                               const std::string& out_npy) {
  std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                        ShellQuote(ReferencePath("omni_image_reference.py")) + " --rgb-frames " +
                        std::to_string(width) + " " + std::to_string(height) + " " +
                        ShellQuote(frames_path) + " " + ShellQuote(out_npy);
  for (const int64_t number : frame_numbers) command += " " + std::to_string(number);
  const CommandResult result = RunCommand(command);
  if (result.exit_code == 0) return "";
  return command + " exited with " + std::to_string(result.exit_code);
}

}  // namespace torv::testing
