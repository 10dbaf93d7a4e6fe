// The omni image road's speed: the patch permutation of one block (target: under 2 ms), and the
// whole preparation of a 1920x1080 photo-like picture, from the decoded picture to the block and
// from the PNG file to the block. Beside the preparation, the NumPy + OpenCV reference of the same
// steps (tests/reference/omni_image_reference.py, after reading the file) timed in the same run.
//
// Figures are wall times, the median of the runs and, in brackets, the fastest run: on a machine
// that others share the fastest is the closer to the work itself.
//
//   bench_omni_image [runs]   (default 50)
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lm_model/omni_model/image_loader.h"
#include "lm_model/omni_model/patch_block.h"
#include "lm_model/omni_model/permute.h"
#include "support/image_reference.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "wall_times.h"

namespace {

namespace omni = torv::lm_model::omni;
using torv::bench::Time;
using torv::bench::Times;

constexpr double kPermuteTargetMs = 2.0;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  std::vector<float> planar(omni::kPatchBlockFloats);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (float& v : planar) v = value(rng);
  std::vector<float> patches(omni::kPatchBlockFloats);
  const Times permute = Time(runs, [&] {
    return omni::PermuteTensorFast(planar.data(), patches.data(), omni::kPatchShape,
                                   omni::kPatchPerm);
  });

  torv::testing::TempDir dir;
  const cv::Mat picture = torv::testing::PhotoLikePicture(1920, 1080, 11);
  const std::string file = dir.Path("photo_1920x1080.png");
  if (!cv::imwrite(file, picture)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  const Times prepare = Time(runs, [&] {
    patches.clear();
    cv::Mat frame;
    if (omni::PrepareFrame(picture, omni::ContinuityWarning::kQuiet, frame) != 0) return -1;
    return omni::AppendPatchBlock(frame, frame, patches);
  });
  cv::Mat frame;
  const Times resize = Time(
      runs, [&] { return omni::PrepareFrame(picture, omni::ContinuityWarning::kQuiet, frame); });
  const Times block = Time(runs, [&] {
    patches.clear();
    return omni::AppendPatchBlock(frame, frame, patches);
  });
  const Times load = Time(runs, [&] { return omni::LoadImageOffline(file, patches); });

  const Times numpy = torv::bench::ReferenceTimes("omni_image_reference.py", runs,
                                                  " " + torv::testing::ShellQuote(file));

  std::printf("omni image road, wall time of %d runs: median (fastest)\n\n", runs);
  std::printf("%-42s %8.2f (%5.2f) ms  target under %.1f ms: %s\n",
              "patch permutation of one block", permute.median_ms, permute.min_ms, kPermuteTargetMs,
              permute.median_ms < kPermuteTargetMs ? "ok" : "OVER");
  std::printf("%-42s %8.2f (%5.2f) ms  NumPy+OpenCV %.2f (%.2f) ms, %.1fx\n",
              "1920x1080 picture to block (decoded)", prepare.median_ms, prepare.min_ms,
              numpy.median_ms, numpy.min_ms, numpy.median_ms / prepare.median_ms);
  std::printf("%-42s %8.2f (%5.2f) ms\n", "  of which the bicubic resize", resize.median_ms,
              resize.min_ms);
  std::printf("%-42s %8.2f (%5.2f) ms\n", "  of which the block of the frame", block.median_ms,
              block.min_ms);
  std::printf("%-42s %8.2f (%5.2f) ms\n", "1920x1080 PNG file to block", load.median_ms,
              load.min_ms);
  return 0;
}
