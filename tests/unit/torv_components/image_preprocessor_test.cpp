// The image preprocessor's operations one by one: grid choice and its tie rule, tiles and their
// buffers, padding, normalisation and planar layout, the fixed-size road, and every refusal with
// its message. (The values of whole roads are checked against the reference in
// image_preprocessor_reference_test.cpp.)
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/image_reference.h"
#include "support/log_capture.h"
#include "torv_components/image_preprocessor.h"

namespace torv::torv_components {
namespace {

using testing::LogCapture;
using testing::PhotoLikePicture;

// Level value of error lines in LogCapture, passed to log.Has together with the module tag
// "ImgPre".
constexpr int32_t kError = 4;

// True when no byte of a lies inside b's buffer and the other way round.
bool DisjointBuffers(const cv::Mat& a, const cv::Mat& b) {
  // Compares whole allocations (datastart to dataend), not visible pixels, so a view cut out of
  // another Mat counts as overlapping; this is what shows a tile was copied rather than
  // referenced.
  return a.dataend <= b.datastart || b.dataend <= a.datastart;
}

struct GridCase {
  const char* name;
  // Width over height of the picture; with shapes as (columns, rows), closest_wins picks (2, 1)
  // because |1.7 - 2| = 0.3 beats 0.7 and 1.3.
  float aspect_ratio;
  // Candidate grids, visited in order; an empty set yields (1, 1).
  ImagePreprocessor::GridShapes shapes;
  // Picture size in pixels, used only to break ties: the later shape wins when width * height
  // exceeds 0.5 * image_size^2 * columns * rows.
  int32_t width;
  int32_t height;
  int32_t image_size;
  std::pair<int32_t, int32_t> expected;
};

TEST(ImagePreprocessor, FindClosestAspectRatioKeepsTheEarlierOfEqualShapesUnlessThePictureIsLarge) {
  // tie_exactly_half: 20 * 10 = 200 equals 0.5 * 10 * 10 * 4, while 201 * 1 = 201 exceeds it;
  // tie_either_side_large: 1000000 is above 0.5 * 448 * 448 * 2 = 200704.
  const GridCase cases[] = {
      {"empty_set", 1.0f, {}, 100, 100, 448, {1, 1}},
      {"closest_wins", 1.7f, {{1, 1}, {2, 1}, {3, 1}}, 170, 100, 448, {2, 1}},
      // Tie: the later (2, 2) needs more than 0.5 * 448 * 448 * 4 = 401408 pixels.
      {"tie_500_square_keeps_earlier", 1.0f, {{1, 1}, {2, 2}}, 500, 500, 448, {1, 1}},
      {"tie_1000_square_takes_later", 1.0f, {{1, 1}, {2, 2}}, 1000, 1000, 448, {2, 2}},
      // Exactly half the later grid's pixels is not more than half: the earlier shape stays.
      {"tie_exactly_half_keeps_earlier", 1.0f, {{1, 1}, {2, 2}}, 20, 10, 10, {1, 1}},
      {"tie_one_pixel_more_takes_later", 1.0f, {{1, 1}, {2, 2}}, 201, 1, 10, {2, 2}},
      // 0.75 from either: (1, 2) is visited before (2, 1).
      {"tie_either_side", 1.25f, {{1, 2}, {2, 1}}, 10, 10, 448, {1, 2}},
      {"tie_either_side_large", 1.25f, {{1, 2}, {2, 1}}, 1000, 1000, 448, {2, 1}},
      // The area is counted in 64 bits: 65536 * 65536 would wrap to 0 in 32.
      {"area_beyond_32_bits", 1.0f, {{1, 1}, {2, 2}}, 65536, 65536, 448, {2, 2}},
  };
  for (const GridCase& c : cases) {
    // The expected pair is compared in the same (columns, rows) order in which the candidate
    // shapes are given.
    EXPECT_EQ(ImagePreprocessor::FindClosestAspectRatio(c.aspect_ratio, c.shapes, c.width, c.height,
                                                        c.image_size),
              c.expected)
        << c.name;
  }
}

TEST(ImagePreprocessor, DynamicPreprocessCutsTheGridRowByRowIntoTilesOfTheirOwn) {
  // 896 x 448 onto a (2, 1) grid is no resize at all: the tiles are the picture's two halves.
  const cv::Mat picture = PhotoLikePicture(896, 448, 1);
  std::vector<cv::Mat> tiles{cv::Mat()};  // appended to, not cleared
  // Minimum 1 and maximum 6 tiles of 448 pixels with the thumbnail on: two tiles and the thumbnail
  // follow the untouched empty Mat.
  ASSERT_EQ(ImagePreprocessor::DynamicPreprocess(picture, tiles, 1, 6, 448, true), 0);
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_TRUE(tiles[0].empty());
  // cv::Rect is (x, y, width, height): the left and right 448-pixel halves.
  const cv::Rect halves[] = {{0, 0, 448, 448}, {448, 0, 448, 448}};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(tiles[1 + k].size(), cv::Size(448, 448));
    // The infinity norm of the difference is 0 only when every pixel matches the half exactly.
    EXPECT_EQ(cv::norm(tiles[1 + k], picture(halves[k]), cv::NORM_INF), 0.0) << "tile " << k;
  }
  EXPECT_EQ(tiles[3].size(), cv::Size(448, 448)) << "the thumbnail comes last";
  for (size_t i = 1; i < tiles.size(); ++i) {
    // Each tile is continuous and its buffer is disjoint from the picture's and from every other
    // tile's, so none is a view and changing one cannot change another.
    EXPECT_TRUE(tiles[i].isContinuous());
    EXPECT_TRUE(DisjointBuffers(tiles[i], picture)) << i;
    for (size_t j = i + 1; j < tiles.size(); ++j) EXPECT_TRUE(DisjointBuffers(tiles[i], tiles[j]));
  }
}

TEST(ImagePreprocessor, DynamicPreprocessAcceptsMinEqualToMax) {
  // Only grids of exactly four tiles: a 4:3 picture takes (2, 2).
  std::vector<cv::Mat> tiles;
  // 80 x 60 has aspect 1.33; among the four-tile grids (1, 4), (2, 2) and (4, 1), (2, 2) is
  // closest, and 16-pixel tiles with no thumbnail leave exactly four.
  ASSERT_EQ(
      ImagePreprocessor::DynamicPreprocess(PhotoLikePicture(80, 60, 2), tiles, 4, 4, 16, false), 0);
  EXPECT_EQ(tiles.size(), 4u);
}

// A refusal of DynamicProcessImage: what is changed from a good call, and the lines it logs.
struct RefusalCase {
  const char* name;
  // Edits a good picture and default parameters into the failing call.
  std::function<void(cv::Mat&, InterVitParams&)> change;
  // Lines that must all appear at error level; parameter refusals also log the outer "Dynamic
  // Resolution failed!" line.
  std::vector<std::string> messages;
};

TEST(ImagePreprocessor, DynamicProcessImageRefusesBadPicturesAndParametersWithTheirMessage) {
  // The limits in the messages are at most 1024 tiles and at most 2147483647 floats in all: a
  // million 448 x 448 tiles exceed the count, and one 30000 x 30000 tile of three channels is
  // already 2.7e9 floats.
  const RefusalCase cases[] = {
      {"empty_picture",
       [](cv::Mat& m, InterVitParams&) { m = cv::Mat(); },
       {"Input RGB image is empty!"}},
      {"gray_picture",
       [](cv::Mat& m, InterVitParams&) { m = cv::Mat(20, 30, CV_8UC1); },
       {"Input RGB image type is CV_8UC1, not CV_8UC3!"}},
      {"four_channels",
       [](cv::Mat& m, InterVitParams&) { m = cv::Mat(20, 30, CV_8UC4); },
       {"Input RGB image type is CV_8UC4, not CV_8UC3!"}},
      {"float_picture",
       [](cv::Mat& m, InterVitParams&) { m = cv::Mat(20, 30, CV_32FC3); },
       {"Input RGB image type is CV_32FC3, not CV_8UC3!"}},
      {"min_above_max",
       [](cv::Mat&, InterVitParams& p) {
         // min_num above max_num is refused even though both are positive.
         p.min_num = 3;
         p.max_num = 2;
       },
       {"Min_num should not be greater than max_num ! min_num=3, max_num=2",
        "Dynamic Resolution failed!"}},
      {"tile_size_zero",
       [](cv::Mat&, InterVitParams& p) { p.image_size = 0; },
       {"Image size must be positive, got 0!", "Dynamic Resolution failed!"}},
      {"tile_size_negative",
       [](cv::Mat&, InterVitParams& p) { p.image_size = -448; },
       {"Image size must be positive, got -448!", "Dynamic Resolution failed!"}},
      // A million tiles: the candidate grids alone would take the machine's memory and time.
      {"too_many_tiles",
       [](cv::Mat&, InterVitParams& p) { p.max_num = 1000000; },
       {"Tiles of 448x448 pixels, up to 1000000 of them, are more than the preprocessor takes: at "
        "most 1024 tiles of 2147483647 floats in all!",
        "Dynamic Resolution failed!"}},
      {"tiles_too_large",
       [](cv::Mat&, InterVitParams& p) { p.image_size = 30000; },
       {"Tiles of 30000x30000 pixels, up to 6 of them, are more than the preprocessor takes: at "
        "most 1024 tiles of 2147483647 floats in all!",
        "Dynamic Resolution failed!"}},
      {"mean_of_two",
       [](cv::Mat&, InterVitParams& p) {
         // Two entries where each of three channels needs one; the message gives both sizes, mean
         // first.
         p.mean = {0.5f, 0.5f};
       },
       {"Mean and standard deviation vectors must have size 3, but got 2 and 3"}},
      {"std_of_four",
       [](cv::Mat&, InterVitParams& p) {
         p.std = {1, 1, 1, 1};
       },
       {"Mean and standard deviation vectors must have size 3, but got 3 and 4"}},
      {"std_zero",
       [](cv::Mat&, InterVitParams& p) { p.std[1] = 0.0f; },
       {"Standard deviation cannot be zero."}},
      {"std_below_epsilon",
       [](cv::Mat&, InterVitParams& p) { p.std[2] = -1e-8f; },
       {"Standard deviation cannot be zero."}},
  };
  // Each case starts from a fresh 120 x 90 picture and default parameters; std_below_epsilon shows
  // that a deviation of magnitude 1e-8 is refused like zero, while 1e-6 in a later test is
  // accepted.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat picture = PhotoLikePicture(120, 90, 3);
    InterVitParams params;
    c.change(picture, params);
    LogCapture log;
    std::vector<cv::Mat> out;
    EXPECT_EQ(ImagePreprocessor::DynamicProcessImage(picture, params, out), 1);
    // A refused call leaves out empty.
    EXPECT_TRUE(out.empty());
    for (const std::string& message : c.messages) {
      EXPECT_TRUE(log.Has(message, "ImgPre", kError)) << message << "\n" << log.Dump();
    }
  }
}

TEST(ImagePreprocessor, DynamicProcessImageTakesOnlyInterVitParams) {
  const cv::Mat picture = PhotoLikePicture(50, 40, 4);
  const LlavaParams llava;
  BaseParams claims_inter_vit;  // type 1 on a record that is no InterVitParams
  claims_inter_vit.type = 1;
  // Both go through a BaseParams reference: the Llava record and a bare BaseParams whose type is 1
  // must both be refused, so the type field alone does not get a record accepted.
  for (const BaseParams* params : {static_cast<const BaseParams*>(&llava),
                                   static_cast<const BaseParams*>(&claims_inter_vit)}) {
    LogCapture log;
    std::vector<cv::Mat> out;
    EXPECT_EQ(ImagePreprocessor::DynamicProcessImage(picture, *params, out), 1);
    EXPECT_TRUE(log.Has("Params type is not InterVit!", "ImgPre", kError)) << log.Dump();
  }
}

TEST(ImagePreprocessor, DynamicProcessImageAppendsTilesThatOwnTheirBuffers) {
  // The picture is one tile already: it is normalised as it is, into a buffer of its own.
  InterVitParams params;
  // A 4 x 4 picture with tile size 4 is already one tile, so exactly one planar tile is appended
  // after the empty Mat.
  params.image_size = 4;
  params.mean = {0.0f, 0.5f, 1.0f};
  params.std = {1.0f, 0.5f, 1e-6f};  // above the single-precision epsilon: accepted
  cv::Mat picture(4, 4, CV_8UC3, cv::Scalar(255, 0, 51));
  // out starts with one empty Mat to show that results are appended.
  std::vector<cv::Mat> out(1);
  ASSERT_EQ(ImagePreprocessor::DynamicProcessImage(picture, params, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].empty());
  // cv::Size is (width, height): 3 rows of 16 floats, one plane per channel.
  ASSERT_EQ(out[1].size(), cv::Size(16, 3));
  EXPECT_TRUE(DisjointBuffers(out[1], picture));
  // Products apart from sums, as the preprocessor computes them: one rounding each.
  const float blue = 51.0f * (1.0f / 255.0f);
  // Channel 0: 255 * (1/255) = 1, minus 0, over 1 is 1; channel 1: (0 - 0.5) / 0.5 = -1; channel
  // 2: (0.2 - 1) / 1e-6, with the same single-precision steps.
  const float expected[] = {1.0f, -1.0f, (blue - 1.0f) / 1e-6f};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[1].at<float>(c, i), expected[c]) << c << "," << i;
  }

  // A grid with a thumbnail: every planar tile its own buffer.
  out.clear();
  // 800 x 400 with default parameters: the checks here are only that two results come back and
  // that they do not share a buffer.
  ASSERT_EQ(
      ImagePreprocessor::DynamicProcessImage(PhotoLikePicture(800, 400, 5), InterVitParams(), out),
      0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(DisjointBuffers(out[0], out[1]));
}

TEST(ImagePreprocessor, PadToSquarePadsTheShorterSideEquallyRoundingDown) {
  struct Case {
    int width, height;
    cv::Size padded;
    int top, left;
  };
  const Case cases[] = {
      {6, 3, {6, 5}, 1, 0},  // odd difference: one pixel short of square
      {3, 7, {7, 7}, 0, 2},
      {4, 4, {4, 4}, 0, 0},
  };
  for (const Case& c : cases) {
    const cv::Mat picture(c.height, c.width, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat padded;
    // The pad colour 10.4, 20.6, 255 shows up as (10, 21, 255), rounded to the nearest byte; 6 x 3
    // pads 3 rows as 1 above and 1 below, leaving 5, and 3 x 7 pads 4 columns as 2 on each side.
    ASSERT_EQ(ImagePreprocessor::PadToSquare(10.4f, 20.6f, 255.0f, picture, padded), 0);
    // cv::Size is (width, height), so {6, 5} is 6 wide and 5 high.
    ASSERT_EQ(padded.size(), c.padded) << c.width << "x" << c.height;
    for (int y = 0; y < padded.rows; ++y) {
      for (int x = 0; x < padded.cols; ++x) {
        // The original sits at (top, left); every other pixel must be the pad colour.
        const bool inside =
            y >= c.top && y < c.top + c.height && x >= c.left && x < c.left + c.width;
        const cv::Vec3b expected = inside ? cv::Vec3b(1, 2, 3) : cv::Vec3b(10, 21, 255);
        EXPECT_EQ(padded.at<cv::Vec3b>(y, x), expected) << y << "," << x;
      }
    }
  }
}

TEST(ImagePreprocessor, ResizeRefusesWhatCannotBeResizedWithoutRaising) {
  const cv::Mat picture(4, 6, CV_8UC3, cv::Scalar::all(9));
  struct Case {
    cv::Mat src;
    int32_t height, width;
    const char* message;
  };
  // Resize takes height then width, while the message prints the target as width x height: (0, 5)
  // reads 5x0.
  const Case cases[] = {
      {picture, 0, 5, "Cannot resize a 6x4 picture to 5x0!"},
      {picture, 5, -1, "Cannot resize a 6x4 picture to -1x5!"},
      {cv::Mat(), 5, 5, "Cannot resize a 0x0 picture to 5x5!"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    cv::Mat dst;
    // Each refusal returns 1 with a logged line instead of throwing.
    EXPECT_EQ(ImagePreprocessor::Resize(c.height, c.width, c.src, dst), 1);
    EXPECT_TRUE(log.Has(c.message, "ImgPre", kError)) << log.Dump();
  }
  cv::Mat dst;
  ASSERT_EQ(ImagePreprocessor::Resize(2, 3, picture, dst), 0);
  EXPECT_EQ(dst.size(), cv::Size(3, 2)) << "height first, then width";
}

TEST(ImagePreprocessor, NormalizeRgbImageScalesOnlyBytes) {
  const std::vector<float> mean{0.5f, 0.25f, 0.0f};
  const std::vector<float> std{1.0f, 0.5f, 2.0f};
  // A float picture is taken as it is: not divided by 255, and no conversion is announced.
  cv::Mat floats(1, 2, CV_32FC3, cv::Scalar(0.5, 0.25, 1.0));
  cv::Mat out;
  {
    LogCapture log;
    ASSERT_EQ(ImagePreprocessor::NormalizeRgbImage(mean, std, floats, out), 0);
    // A float input logs nothing at all.
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
  EXPECT_EQ(out.at<cv::Vec3f>(0, 1), cv::Vec3f(0.0f, 0.0f, 0.5f));

  // Bytes are converted in place to floats in [0, 1] first.
  cv::Mat bytes(1, 1, CV_8UC3, cv::Scalar(255, 0, 51));
  LogCapture log;
  // The conversion is logged at error level and turns bytes itself into CV_32FC3, so 255 becomes
  // 1.
  ASSERT_EQ(ImagePreprocessor::NormalizeRgbImage(mean, std, bytes, out), 0);
  EXPECT_TRUE(log.Has("Input image type is not CV_32FC3. Begin to convert.", "ImgPre", kError));
  ASSERT_EQ(bytes.type(), CV_32FC3);
  EXPECT_EQ(bytes.at<cv::Vec3f>(0, 0)[0], 1.0f);
  // (1 - 0.5) / 1 = 0.5, (0 - 0.25) / 0.5 = -0.5, and 51 * (1/255) divided by 2.
  EXPECT_EQ(out.at<cv::Vec3f>(0, 0), cv::Vec3f(0.5f, -0.5f, 51.0f * (1.0f / 255.0f) / 2.0f));

  // In place: dst may be src.
  cv::Mat same(1, 1, CV_32FC3, cv::Scalar(1.5, 1.25, 1.0));
  ASSERT_EQ(ImagePreprocessor::NormalizeRgbImage(mean, std, same, same), 0);
  // (1.5 - 0.5) / 1 = 1, (1.25 - 0.25) / 0.5 = 2 and 1 / 2 = 0.5: reading and writing the same Mat
  // still gives these values.
  EXPECT_EQ(same.at<cv::Vec3f>(0, 0), cv::Vec3f(1.0f, 2.0f, 0.5f));
}

TEST(ImagePreprocessor, NormalizeRgbImageRefusesWithItsMessages) {
  struct Case {
    const char* name;
    std::vector<float> mean, std;
    cv::Mat src;
    const char* message;
  };
  const std::vector<float> three{0.1f, 0.2f, 0.3f};
  // Vector sizes are reported mean first, an empty picture fails at the conversion step, and only
  // CV_8UC3 and CV_32FC3 are taken.
  const Case cases[] = {
      {"mean_of_four",
       {0, 0, 0, 0},
       three,
       cv::Mat(2, 2, CV_32FC3),
       "Mean and standard deviation vectors must have size 3, but got 4 and 3"},
      {"std_empty",
       three,
       {},
       cv::Mat(2, 2, CV_32FC3),
       "Mean and standard deviation vectors must have size 3, but got 3 and 0"},
      {"std_zero",
       three,
       {0.1f, 0.0f, 0.1f},
       cv::Mat(2, 2, CV_32FC3),
       "Standard deviation cannot be zero."},
      {"empty_picture", three, three, cv::Mat(), "Failed to convert image type."},
      {"one_channel", three, three, cv::Mat(2, 2, CV_8UC1),
       "Input image type is CV_8UC1, neither CV_8UC3 nor CV_32FC3."},
      {"double_picture", three, three, cv::Mat(2, 2, CV_64FC3),
       "Input image type is CV_64FC3, neither CV_8UC3 nor CV_32FC3."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A non-const copy of the header, since NormalizeRgbImage may convert src in place, as the
    // byte case above shows.
    cv::Mat src = c.src;
    cv::Mat dst;
    EXPECT_EQ(ImagePreprocessor::NormalizeRgbImage(c.mean, c.std, src, dst), 1) << c.name;
    EXPECT_TRUE(log.Has(c.message, "ImgPre", kError)) << c.name << "\n" << log.Dump();
  }
}

TEST(ImagePreprocessor, ConvertFpRgbHwc2ChwLaysChannelsOutAsPlanes) {
  cv::Mat picture(2, 2, CV_32FC3);
  // Pixel i at row i / 2, column i % 2 holds (i, 10 + i, 20 + i), so entry i of plane c must be
  // 10c + i.
  for (int i = 0; i < 4; ++i) picture.at<cv::Vec3f>(i / 2, i % 2) = cv::Vec3f(i, 10 + i, 20 + i);
  cv::Mat planes;
  ASSERT_EQ(ImagePreprocessor::ConvertFpRgbHwc2Chw(picture, planes), 0);
  ASSERT_EQ(planes.type(), CV_32F);
  // Three rows, one per channel, each of four floats, one per pixel in row-major order.
  ASSERT_EQ(planes.size(), cv::Size(4, 3));
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(planes.at<float>(c, i), 10.0f * c + i) << c << "," << i;
  }
  // dst may be src: the result is the same.
  ASSERT_EQ(ImagePreprocessor::ConvertFpRgbHwc2Chw(picture, picture), 0);
  EXPECT_EQ(cv::norm(picture, planes, cv::NORM_INF), 0.0);

  // Another type is a failure with a line, not an exception.
  LogCapture log;
  cv::Mat bytes(2, 2, CV_8UC3);
  EXPECT_EQ(ImagePreprocessor::ConvertFpRgbHwc2Chw(bytes, planes), 1);
  EXPECT_TRUE(log.Has("ConvertFpRgbHwc2Chw needs a CV_32FC3 image, got CV_8UC3.", "ImgPre", kError))
      << log.Dump();
}

TEST(ImagePreprocessor, FixedSizeRoadPadsResizesAndNormalises) {
  // One colour, padded with that colour: every output pixel is its normalised value.
  LlavaParams params;
  params.pad_value = {51.0f, 102.0f, 204.0f};
  params.image_size = 5;
  params.mean = {0.0f, 0.5f, 1.0f};
  params.std = {1.0f, 2.0f, 4.0f};
  // The 3 x 8 picture is padded to a square with its own colour and resized to 5 x 5; a picture of
  // one colour stays one colour, so all 25 pixels must equal one normalised value.
  const cv::Mat picture(3, 8, CV_8UC3, cv::Scalar(51, 102, 204));
  cv::Mat out;
  ASSERT_EQ(ImagePreprocessor::ProcessImage(picture, params, out), 0);
  ASSERT_EQ(out.type(), CV_32FC3);
  ASSERT_EQ(out.size(), cv::Size(5, 5));
  const float red = 51.0f * (1.0f / 255.0f);
  const float green = 102.0f * (1.0f / 255.0f);
  const float blue = 204.0f * (1.0f / 255.0f);
  // Channel 0 has mean 0 and std 1, so it is just red; the other channels subtract their mean and
  // divide by their std.
  const cv::Vec3f expected(red, (green - 0.5f) / 2.0f, (blue - 1.0f) / 4.0f);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(out.at<cv::Vec3f>(i / 5, i % 5), expected) << i;
}

TEST(ImagePreprocessor, FixedSizeRoadRefusesWithItsMessages) {
  const cv::Mat picture(3, 8, CV_8UC3, cv::Scalar::all(1));
  LlavaParams no_size;
  no_size.image_size = 0;
  LlavaParams huge;
  huge.image_size = 30000;
  LlavaParams short_mean;
  short_mean.mean = {0.5f};
  InterVitParams inter_vit;
  BaseParams claims_llava;  // type 0 on a record that is no LlavaParams
  struct Case {
    const char* name;
    cv::Mat src;
    const BaseParams* params;
    const char* message;
  };
  // empty_picture pairs an empty picture with no_size, and the picture's message is the one
  // expected; in size_too_large, one 30000 x 30000 tile of three channels is 2.7e9 floats, above
  // 2147483647.
  const Case cases[] = {
      {"empty_picture", cv::Mat(), &no_size, "Input RGB image is empty!"},
      {"inter_vit_params", picture, &inter_vit, "Params type is not Llava!"},
      {"base_params", picture, &claims_llava, "Params type is not Llava!"},
      {"size_zero", picture, &no_size, "Image size must be positive, got 0!"},
      {"size_too_large", picture, &huge,
       "Tiles of 30000x30000 pixels, up to 1 of them, are more than the preprocessor takes: at "
       "most "
       "1024 tiles of 2147483647 floats in all!"},
      {"mean_of_one", picture, &short_mean,
       "Mean and standard deviation vectors must have size 3, but got 1 and 3"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    cv::Mat out;
    // Each case goes through a BaseParams reference and must return 1 with its line logged.
    EXPECT_EQ(ImagePreprocessor::ProcessImage(c.src, *c.params, out), 1) << c.name;
    EXPECT_TRUE(log.Has(c.message, "ImgPre", kError)) << c.name << "\n" << log.Dump();
  }
}

}  // namespace
}  // namespace torv::torv_components
