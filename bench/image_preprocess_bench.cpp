// Image preprocessing speed: the InternVL road with its default parameters and a thumbnail
// (448-pixel tiles, 1 to 6 of them) on a 1920x1080 photo-like picture (a 2x1 grid and the
// thumbnail) and on a 1000x1000 one (2x2 and the thumbnail), from the RGB picture in memory to
// the planar, normalised tiles. Beside each figure, the NumPy + OpenCV reference of the same
// steps (tests/reference/image_preprocess_reference.py) timed in the same run, the target (at
// least twice the reference's speed), and whether the two produced the same floats.
//
// Figures are wall times, the median of the runs and, in brackets, the fastest run: on a machine
// that others share the fastest is the closer to the work itself.
//
//   bench_image_preprocess [runs]   (default 50)
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/image_reference.h"
#include "support/npy.h"
#include "support/temp_dir.h"
#include "torv_components/image_preprocessor.h"

namespace {

using Clock = std::chrono::steady_clock;
using torv::torv_components::ImagePreprocessor;
using torv::torv_components::InterVitParams;

constexpr double kTargetRatio = 2.0;
constexpr int kWarmUpRuns = 3;

struct Picture {
  int width;
  int height;
  const char* grid;
};

const Picture kPictures[] = {{1920, 1080, "2x1 + thumbnail"}, {1000, 1000, "2x2 + thumbnail"}};

struct Times {
  double median_ms;
  double min_ms;
};

// The times of DynamicProcessImage on the picture, and its last output.
Times TimeOurs(const cv::Mat& picture, const InterVitParams& params, int runs,
               std::vector<cv::Mat>& tiles) {
  std::vector<double> times;
  for (int run = -kWarmUpRuns; run < runs; ++run) {
    tiles.clear();
    const auto start = Clock::now();
    if (ImagePreprocessor::DynamicProcessImage(picture, params, tiles) != 0) {
      std::fprintf(stderr, "DynamicProcessImage failed\n");
      std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run >= 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

bool SameFloats(const std::vector<cv::Mat>& tiles, const std::string& reference_path) {
  const torv::testing::NpyArray reference = torv::testing::ReadNpy(reference_path);
  size_t at = 0;
  for (const cv::Mat& tile : tiles) {
    const auto* values = tile.ptr<float>();
    for (size_t i = 0; i < tile.total(); ++i, ++at) {
      if (at >= reference.values.size() || values[i] != static_cast<float>(reference.values[at])) {
        return false;
      }
    }
  }
  return at == reference.values.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  InterVitParams params;
  params.use_thumbnail = true;

  torv::testing::TempDir dir;
  nlohmann::json jobs = nlohmann::json::array();
  std::vector<cv::Mat> pictures;
  for (const Picture& p : kPictures) {
    pictures.push_back(torv::testing::PhotoLikePicture(p.width, p.height, 11));
    const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
    torv::testing::WritePictureNpy(dir.Path(name + ".npy"), pictures.back());
    nlohmann::json timed = torv::testing::DynamicJob("bench", dir.Path(name + ".npy"), params, "");
    timed["repeat"] = runs + kWarmUpRuns;
    jobs.push_back(timed);
    jobs.push_back(torv::testing::DynamicJob("dynamic", dir.Path(name + ".npy"), params,
                                             dir.Path(name + ".out.npy")));
  }
  std::string failure;
  const nlohmann::json answers = torv::testing::RunImageReference(dir, jobs, failure);
  if (answers.is_null()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }

  std::printf(
      "image preprocessing, InternVL parameters: %d-pixel tiles, %d to %d of them, "
      "thumbnail\nwall time of %d runs: median (fastest); OpenCV threads: %d\n\n",
      params.image_size, params.min_num, params.max_num, runs, cv::getNumThreads());
  std::printf("%-10s %-16s %16s %18s  %s\n", "picture", "tiles", "torv ms", "NumPy+OpenCV ms",
              "speed-up");
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Picture& p = kPictures[i];
    std::vector<cv::Mat> tiles;
    const Times ours = TimeOurs(pictures[i], params, runs, tiles);
    const Times reference{answers[2 * i].at("median_ms").get<double>(),
                          answers[2 * i].at("min_ms").get<double>()};
    const double ratio = reference.median_ms / ours.median_ms;
    const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height);
    std::printf(
        "%-10s %-16s %8.2f (%5.2f) %10.2f (%5.2f)  %.1fx (fastest %.1fx; target %.0fx) %s; "
        "same floats as the reference: %s\n",
        name.c_str(), p.grid, ours.median_ms, ours.min_ms, reference.median_ms, reference.min_ms,
        ratio, reference.min_ms / ours.min_ms, kTargetRatio, ratio >= kTargetRatio ? "ok" : "UNDER",
        SameFloats(tiles, dir.Path(name + ".out.npy")) ? "yes" : "NO");
  }
  return 0;
}
