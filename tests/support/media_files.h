// Media files made at test time by the ffmpeg command (Debian's ffmpeg package, installed by
// scripts/setup.sh): tones, test-pattern videos with and without sound, and their decoded frames.
#pragma once

#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace torv::testing {

// Runs ffmpeg with the arguments (inputs, codecs and options) writing dir's file name. Its path,
// or empty with failure set to the command and its output.
inline std::string MakeMedia(const TempDir& dir, const std::string& name,
                             const std::string& arguments, std::string& failure) {
  const std::string path = dir.Path(name);
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " " +
                              ShellQuote(path) + " 2>&1";
  const CommandResult result = RunCommand(command);
  if (result.exit_code == 0) {
    failure.clear();
    return path;
  }
  failure = command + " exited with " + std::to_string(result.exit_code) + ": " + result.out +
            " (scripts/setup.sh installs ffmpeg)";
  return "";
}

// ffmpeg's input of a moving test pattern of the size, rate and length.
inline std::string PatternInput(int width, int height, int rate, const std::string& seconds) {
  return "-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
         ":rate=" + std::to_string(rate) + ":duration=" + seconds;
}

// The output options of the test videos' pictures: MPEG-4, which every FFmpeg build codes.
inline const std::string kMpeg4Video = " -c:v mpeg4 -q:v 3";

// The test pattern MPEG-4 coded, in the container the file name gives.
inline std::string PatternVideo(int width, int height, int rate, const std::string& seconds) {
  return PatternInput(width, height, rate, seconds) + kMpeg4Video;
}

}  // namespace torv::testing
