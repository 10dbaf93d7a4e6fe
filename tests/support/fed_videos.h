// Videos made by the ffmpeg command for the omni model's online feeds, and what the command itself
// decodes from them: the sampled frames as NV12 cropped to even sizes, and the sound track as
// 16 kHz mono float. torv-cli's decoding is checked against these bytes, and tests feed them
// through the C interface themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/media_files.h"
#include "support/temp_dir.h"

namespace torv::testing {

struct FedVideoCase {
  const char* name;
  const char* file;
  std::string ffmpeg_arguments;  // the inputs and codecs that make the file
  int32_t width;                 // the size fed: the file's, less an odd last column or row
  int32_t height;
  std::vector<int64_t> frames;  // decoded frame numbers sampled, in order
  bool sound;                   // the file has a sound track
  bool cropped;                 // the file's width and height are odd
};

inline void PrintTo(const FedVideoCase& c, std::ostream* out) { *out << c.name; }

// A test pattern and, with sound, a 440 Hz tone recorded at 16 kHz mono in 16 bits: its samples
// are exact both in the engine and through the command.
inline std::string FedVideoArguments(int width, int height, int rate, const std::string& seconds,
                                     bool sound) {
  std::string arguments = PatternInput(width, height, rate, seconds);
  if (sound) arguments += " -f lavfi -i sine=frequency=440:sample_rate=16000:duration=" + seconds;
  arguments += kMpeg4Video;
  if (sound) arguments += " -c:a pcm_s16le -ac 1 -shortest";
  return arguments;
}

// Two seconds at 10 fps sample frames round(19 k / 3); one second at 25 fps its first and last.
inline std::vector<FedVideoCase> FedVideoCases() {
  return {
      {"WithSound",
       "sound.avi",
       FedVideoArguments(64, 48, 10, "2", true),
       64,
       48,
       {0, 6, 13, 19},
       true,
       false},
      {"Silent",
       "silent.avi",
       FedVideoArguments(64, 48, 25, "1", false),
       64,
       48,
       {0, 24},
       false,
       false},
      {"OddSizeCropped",
       "odd.avi",
       FedVideoArguments(65, 49, 10, "2", true),
       64,
       48,
       {0, 6, 13, 19},
       true,
       true},
  };
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What the command decodes from the case's file: each sampled frame's NV12 bytes, and the sound.
struct CommandFeeds {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<float> sound;
};

// Makes the case's file in dir (its path in video) and decodes it with the command; failure says
// what went wrong.
inline CommandFeeds DecodeByCommand(const TempDir& dir, const FedVideoCase& c, std::string& video,
                                    std::string& failure) {
  CommandFeeds feeds;
  video = MakeMedia(dir, c.file, c.ffmpeg_arguments, failure);
  if (!failure.empty()) return feeds;
  const std::string crop =
      "crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":0:0";
  const std::string nv12 =
      MakeMedia(dir, std::string(c.file) + ".nv12",
                "-i " + ShellQuote(video) + " -vf " + crop + " -f rawvideo -pix_fmt nv12", failure);
  if (!failure.empty()) return feeds;
  const std::vector<uint8_t> all = ReadBytes(nv12);
  const size_t frame_bytes = static_cast<size_t>(c.width) * c.height * 3 / 2;
  for (const int64_t number : c.frames) {
    const size_t at = static_cast<size_t>(number) * frame_bytes;
    if (at + frame_bytes > all.size()) {
      failure = "the command decoded no frame " + std::to_string(number) + " of " + video;
      return feeds;
    }
    feeds.frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at),
                              all.begin() + static_cast<ptrdiff_t>(at + frame_bytes));
  }
  if (!c.sound) return feeds;
  const std::string sound = MakeMedia(
      dir, std::string(c.file) + ".f32",
      "-i " + ShellQuote(video) + " -map 0:a -ac 1 -ar 16000 -f f32le -c:a pcm_f32le", failure);
  if (!failure.empty()) return feeds;
  const std::vector<uint8_t> bytes = ReadBytes(sound);
  feeds.sound.resize(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(feeds.sound.size() * 4),
            reinterpret_cast<uint8_t*>(feeds.sound.data()));
  return feeds;
}

// Files no video can be fed from, made in dir, and the decoder's line that names each failure.
struct UnfeedableVideo {
  const char* name;
  std::string path;
  const char* message;
};

inline std::vector<UnfeedableVideo> UnfeedableVideos(const TempDir& dir, std::string& failure) {
  const std::string tone = MakeMedia(
      dir, "tone.wav", "-f lavfi -i sine=sample_rate=16000:duration=1 -c:a pcm_s16le", failure);
  return {
      {"missing", dir.Path("missing.avi"), "Could not open video file."},
      // An AVI's first list header and nothing of what it announces.
      {"corrupt",
       dir.Write("corrupt.avi", std::string("RIFF\x24\0\0\0AVI LIST\x04\0\0\0hdrl", 20)).string(),
       "Could not open video file."},
      {"sound only", tone, "No video stream found."},
  };
}

}  // namespace torv::testing
