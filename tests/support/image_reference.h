// Pictures made at test time and the image preprocessing reference that checks them:
// tests/reference/image_preprocess_reference.py, run by TORV_REFERENCE_PYTHON (Debian's
// interpreter with python3-numpy and python3-opencv) from TORV_REFERENCE_DIR.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/npy.h"
#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "torv_components/image_params.h"

namespace torv::testing {

// A deterministic picture with what photographs have and resizing feels: smooth gradients, a
// texture, blocks with hard edges and sensor-like noise.
inline cv::Mat PhotoLikePicture(int width, int height, uint32_t seed) {
  cv::Mat picture(height, width, CV_8UC3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  const double fx = 6.283185307179586 / width;
  const double fy = 6.283185307179586 / height;
  for (int y = 0; y < height; ++y) {
    auto* pixel = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      const double block = ((x / 97 + y / 61) % 3 == 0) ? 40.0 : -20.0;
      pixel[x][0] = cv::saturate_cast<uint8_t>(128 + 90 * std::sin(3 * fx * x + 2 * fy * y) +
                                               block + noise(rng));
      pixel[x][1] = cv::saturate_cast<uint8_t>(40 + 180.0 * x / width + noise(rng));
      pixel[x][2] = cv::saturate_cast<uint8_t>(220 - 160.0 * y / height +
                                               30 * std::cos(5 * fy * y) + noise(rng));
    }
  }
  return picture;
}

// The picture as the reference reads it: uint8 [height, width, 3].
inline bool WritePictureNpy(const std::string& path, const cv::Mat& picture) {
  const cv::Mat continuous = picture.clone();
  const std::vector<uint8_t> bytes(continuous.datastart, continuous.dataend);
  return WriteNpy<uint8_t>(path, {picture.rows, picture.cols, 3}, bytes);
}

// A job of the reference's dynamic-resolution road.
inline nlohmann::json DynamicJob(const std::string& kind, const std::string& picture_path,
                                 const torv_components::InterVitParams& params,
                                 const std::string& out_path) {
  return {{"kind", kind},
          {"picture", picture_path},
          {"min_num", params.min_num},
          {"max_num", params.max_num},
          {"image_size", params.image_size},
          {"use_thumbnail", params.use_thumbnail},
          {"mean", params.mean},
          {"std", params.std},
          {"out", out_path}};
}

// Runs the reference on a list of jobs; the answers in order, or a null value (the command and
// its exit code in failure) when it could not run.
inline nlohmann::json RunImageReference(const TempDir& dir, const nlohmann::json& jobs,
                                        std::string& failure) {
  const auto manifest = dir.Write("manifest.json", jobs.dump());
  const std::string command = ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                              ShellQuote(ReferencePath("image_preprocess_reference.py")) + " " +
                              ShellQuote(manifest.string());
  const CommandResult result = RunCommand(command);
  if (result.exit_code != 0) {
    failure = command + " exited with " + std::to_string(result.exit_code) +
              " (scripts/setup.sh installs python3-numpy and python3-opencv)";
    return nullptr;
  }
  return nlohmann::json::parse(result.out);
}

}  // namespace torv::testing
