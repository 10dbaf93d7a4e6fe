// The omni image road's reference, tests/reference/omni_image_reference.py, run by
// TORV_REFERENCE_PYTHON (Debian's interpreter with python3-numpy and python3-opencv) from
// TORV_REFERENCE_DIR: an image file to the vision encoder's patch block, float32 [1024, 1176] in
// a .npy file, the --pixels input of vision_reference.py --model omni_vision.
#pragma once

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

}  // namespace torv::testing
