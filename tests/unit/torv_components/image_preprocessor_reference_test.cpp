// The preprocessor against tests/reference/image_preprocess_reference.py, a NumPy + OpenCV
// (Python binding) implementation of the same steps, on pictures made here: dynamic-resolution
// tiles (grid choice and its tie rule, tiles, thumbnail, normalisation, planar layout) over
// sizes and aspect ratios, and the fixed-size road on NV12 files written here.
//
// Tolerance: none; every float must be bit-identical. Both sides resize with the same OpenCV
// library (same interpolation code and rounding), and the rest is the same sequence of
// single-precision operations on identical inputs: byte * (1/255 in single precision), minus
// the mean, divided by the standard deviation, each rounded once. The C++ road reads the
// normalised value of each byte from a table computed with exactly that sequence, and NumPy
// computes it element by element, so a difference of even one ulp is a fault, not rounding.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/float_bits.h"
#include "support/image_reference.h"
#include "support/npy.h"
#include "support/temp_dir.h"
#include "torv_components/image_preprocessor.h"

namespace torv::torv_components {
namespace {

using testing::CompareFloatBits;
using testing::PhotoLikePicture;

struct PictureCase {
  const char* name;
  int width;
  int height;
  int32_t min_num;
  int32_t max_num;
  int32_t image_size;
  bool use_thumbnail;
  std::pair<int32_t, int32_t> grid;  // (columns, rows); (0, 0): the picture is one tile already
  size_t tiles;                      // planar tiles out, with the thumbnail
};

// Grids worked out by hand from the aspect ratio and the tie rule, not by either implementation.
const PictureCase kPictures[] = {
    {"photo_1920x1080", 1920, 1080, 1, 6, 448, true, {2, 1}, 3},
    // Square: (1, 1) and (2, 2) are equally close; 1000000 > 0.5 * 448 * 448 * 4, so (2, 2).
    {"square_1000x1000", 1000, 1000, 1, 6, 448, true, {2, 2}, 5},
    // 250000 is not above 401408: (1, 1) stays, and a one-tile grid takes no thumbnail.
    {"square_500x500_keeps_one_tile", 500, 500, 1, 6, 448, true, {1, 1}, 1},
    {"portrait_300x900", 300, 900, 1, 6, 448, true, {1, 3}, 4},
    {"tiny_17x5", 17, 5, 1, 6, 448, true, {3, 1}, 4},
    {"single_pixel", 1, 1, 1, 6, 448, true, {1, 1}, 1},
    {"panorama_4000x100", 4000, 100, 1, 6, 448, true, {6, 1}, 7},
    {"exactly_one_tile_448x448", 448, 448, 1, 6, 448, true, {0, 0}, 1},
    // Aspect 1.5 lies halfway between (1, 1) and (2, 1): the later (2, 1) wins only above
    // 0.5 * 448 * 448 * 2 = 200704 pixels.
    {"tie_600x400_takes_later_grid", 600, 400, 1, 2, 448, false, {2, 1}, 2},
    {"tie_300x200_keeps_earlier_grid", 300, 200, 1, 2, 448, false, {1, 1}, 1},
    // Aspect 2: (2, 1) and (4, 2) match exactly; (4, 2) needs more than 802816 pixels.
    {"tie_1400x700_takes_eight_tiles", 1400, 700, 1, 8, 448, true, {4, 2}, 9},
    {"tie_1000x500_keeps_two_tiles", 1000, 500, 1, 8, 448, true, {2, 1}, 3},
    // min_num 2 leaves (1, 1) out, though it is as close as (2, 2).
    {"small_tiles_min_two_333x250", 333, 250, 2, 4, 64, true, {2, 2}, 5},
};

TEST(ImagePreprocessorReference, DynamicTilesEqualTheNumPyReference) {
  testing::TempDir dir;
  nlohmann::json jobs = nlohmann::json::array();
  std::vector<cv::Mat> pictures;
  std::vector<InterVitParams> params;
  for (const PictureCase& c : kPictures) {
    pictures.push_back(PhotoLikePicture(c.width, c.height, static_cast<uint32_t>(pictures.size())));
    InterVitParams p;
    p.min_num = c.min_num;
    p.max_num = c.max_num;
    p.image_size = c.image_size;
    p.use_thumbnail = c.use_thumbnail;
    if (c.image_size != 448) {
      p.mean = {0.5f, 0.25f, 0.75f};
      p.std = {0.5f, 0.125f, 0.3f};
    }
    params.push_back(p);
    const std::string name = c.name;
    ASSERT_TRUE(testing::WritePictureNpy(dir.Path(name + ".npy"), pictures.back()));
    jobs.push_back(
        testing::DynamicJob("dynamic", dir.Path(name + ".npy"), p, dir.Path(name + ".out.npy")));
  }
  std::string failure;
  const nlohmann::json answers = testing::RunImageReference(dir, jobs, failure);
  ASSERT_FALSE(answers.is_null()) << failure;

  for (size_t i = 0; i < std::size(kPictures); ++i) {
    const PictureCase& c = kPictures[i];
    SCOPED_TRACE(c.name);
    const auto& grid = answers[i].at("grid");
    if (c.grid.first == 0) {
      EXPECT_TRUE(grid.is_null()) << grid.dump();
    } else {
      EXPECT_EQ(grid, nlohmann::json({c.grid.first, c.grid.second}));
    }
    std::vector<cv::Mat> ours;
    ASSERT_EQ(ImagePreprocessor::DynamicProcessImage(pictures[i], params[i], ours), 0);
    ASSERT_EQ(ours.size(), c.tiles);
    const testing::NpyArray reference =
        testing::ReadNpy(dir.Path(std::string(c.name) + ".out.npy"));
    const size_t plane = static_cast<size_t>(c.image_size) * c.image_size;
    ASSERT_EQ(reference.shape, (std::vector<int64_t>{static_cast<int64_t>(c.tiles), 3,
                                                     static_cast<int64_t>(plane)}));
    for (size_t t = 0; t < ours.size(); ++t) {
      ASSERT_EQ(ours[t].type(), CV_32F);
      ASSERT_EQ(ours[t].rows, 3);
      ASSERT_EQ(static_cast<size_t>(ours[t].cols), plane);
      EXPECT_EQ(CompareFloatBits(ours[t].ptr<float>(), reference.values, t * 3 * plane, 3 * plane),
                "")
          << "tile " << t;
    }
  }
}

// An NV12 frame of a picture made here: the Y plane from its first channel, U and V from the
// other two at every second pixel of every second row.
std::string Nv12Bytes(int width, int height, uint32_t seed) {
  const cv::Mat picture = PhotoLikePicture(width, height, seed);
  std::string bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bytes += static_cast<char>(picture.at<cv::Vec3b>(y, x)[0]);
  }
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      bytes += static_cast<char>(picture.at<cv::Vec3b>(y, x)[1]);
      bytes += static_cast<char>(picture.at<cv::Vec3b>(y, x)[2]);
    }
  }
  return bytes;
}

struct Nv12Case {
  const char* name;
  int width;
  int height;
  int32_t image_size;
};

const Nv12Case kFrames[] = {
    {"vga_640x480", 640, 480, 336},           // landscape: rows padded
    {"portrait_36x64", 36, 64, 56},           // portrait: columns padded
    {"wide_64x34", 64, 34, 32},               // padded to 64 x 64, then shrunk by area
    {"smallest_2x2", 2, 2, 8},                // upscaled
    {"square_48x48_no_padding", 48, 48, 48},  // nothing padded, nothing resized
};

TEST(ImagePreprocessorReference, Nv12FixedSizeRoadEqualsTheNumPyReference) {
  testing::TempDir dir;
  nlohmann::json jobs = nlohmann::json::array();
  LlavaParams params;
  params.pad_value = {12.0f, 200.4f, 99.6f};
  for (const Nv12Case& c : kFrames) {
    const std::string name = c.name;
    const auto path = dir.Write(name + ".nv12", Nv12Bytes(c.width, c.height, 7));
    jobs.push_back({{"kind", "nv12"},
                    {"path", path.string()},
                    {"height", c.height},
                    {"width", c.width},
                    {"pad_value", params.pad_value},
                    {"image_size", c.image_size},
                    {"mean", params.mean},
                    {"std", params.std},
                    {"out", dir.Path(name + ".out.npy")}});
  }
  std::string failure;
  ASSERT_FALSE(testing::RunImageReference(dir, jobs, failure).is_null()) << failure;

  for (const Nv12Case& c : kFrames) {
    SCOPED_TRACE(c.name);
    params.image_size = c.image_size;
    cv::Mat ours;
    ASSERT_EQ(ImagePreprocessor::ProcessImage(
                  c.height, c.width, dir.Path(std::string(c.name) + ".nv12"), params, ours),
              0);
    ASSERT_EQ(ours.type(), CV_32FC3);
    ASSERT_EQ(ours.size(), cv::Size(c.image_size, c.image_size));
    ASSERT_TRUE(ours.isContinuous());
    const testing::NpyArray reference =
        testing::ReadNpy(dir.Path(std::string(c.name) + ".out.npy"));
    ASSERT_EQ(reference.shape, (std::vector<int64_t>{c.image_size, c.image_size, 3}));
    EXPECT_EQ(CompareFloatBits(ours.ptr<float>(), reference.values, 0, reference.values.size()),
              "");
  }
}

}  // namespace
}  // namespace torv::torv_components
