// Strides and the innermost-run permutation against a transpose written element by element, on
// odd shapes (runs of one float, extents of one, blocks too small and large enough to split over
// threads), and the permutations it must refuse without writing.
#include "lm_model/omni_model/permute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

using Shape = std::vector<size_t>;

// The product of the extents: an empty shape counts 1 and any zero extent counts 0.
size_t Count(const Shape& shape) {
  size_t count = 1;
  for (const size_t extent : shape) count *= extent;
  return count;
}

// The transpose by perm, one element at a time: walks every output index and reads the input
// element whose index on axis perm[k] is output index k.
std::vector<float> NaiveTranspose(const std::vector<float>& src, const Shape& shape,
                                  const Shape& perm) {
  // Output axis k has extent shape[perm[k]]. Example: shape {3, 5, 7}, perm {1, 0, 2}, o = 8
  // decodes to output index {0, 1, 1}, input index {1, 0, 1}, and flat input 36.
  const size_t axes = shape.size();
  std::vector<float> dst(src.size());
  std::vector<size_t> out_index(axes, 0);
  for (size_t o = 0; o < dst.size(); ++o) {
    size_t rest = o;
    for (size_t k = axes; k-- > 0;) {
      out_index[k] = rest % shape[perm[k]];
      rest /= shape[perm[k]];
    }
    std::vector<size_t> in_index(axes);
    for (size_t k = 0; k < axes; ++k) in_index[perm[k]] = out_index[k];
    size_t i = 0;
    for (size_t a = 0; a < axes; ++a) i = i * shape[a] + in_index[a];
    dst[o] = src[i];
  }
  return dst;
}

// The last stride is 1 and each earlier one is the product of the later extents, so a zero extent
// zeroes the strides before it. An empty shape gives no strides.
TEST(ComputeStrides, AreRowMajor) {
  EXPECT_EQ(ComputeStrides({2, 3, 16, 2, 14, 16, 2, 14}),
            (Shape{602112, 200704, 12544, 6272, 448, 28, 14, 1}));
  EXPECT_EQ(ComputeStrides({5}), (Shape{1}));
  EXPECT_EQ(ComputeStrides({4, 0, 3}), (Shape{0, 3, 1}));
  EXPECT_EQ(ComputeStrides({}), Shape{});
}

struct PermuteCase {
  const char* name;
  Shape shape;
  Shape perm;
};

void PrintTo(const PermuteCase& c, std::ostream* out) { *out << c.name; }

class PermuteTensor : public ::testing::TestWithParam<PermuteCase> {};

TEST_P(PermuteTensor, EqualsTheElementwiseTranspose) {
  const PermuteCase& c = GetParam();
  std::vector<float> src(Count(c.shape));
  // Values i + 0.5 make every element distinct, and the -1 fill shows any output left unwritten.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) + 0.5f;
  std::vector<float> dst(src.size(), -1.0f);
  ASSERT_EQ(PermuteTensorFast(src.data(), dst.data(), c.shape, c.perm), 0);
  EXPECT_EQ(dst, NaiveTranspose(src, c.shape, c.perm));
}

// The encoder case permutes its patch block to channel-first patch rows; the small-frame case
// applies the same permutation to tiny extents.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PermuteTensor,
    ::testing::ValuesIn(std::vector<PermuteCase>{
        {"OneAxisIsACopy", {7}, {0}},
        {"IdentityOfThreeAxes", {3, 5, 7}, {0, 1, 2}},
        {"SwapsTwoLeadingAxes", {3, 5, 7}, {1, 0, 2}},
        {"RunsOfOneFloat", {5, 3, 2, 1}, {2, 0, 1, 3}},
        {"ExtentsOfOne", {1, 4, 1, 3}, {2, 1, 0, 3}},
        {"ReversesFourLeadingAxes", {3, 2, 5, 7, 3}, {3, 2, 1, 0, 4}},
        // Enough runs to be split over threads, the split falling inside the leading axes.
        {"SplitOverThreads", {13, 17, 11, 9, 5}, {2, 0, 3, 1, 4}},
        {"SixteenAxes",
         {2, 1, 3, 1, 2, 1, 1, 2, 1, 1, 3, 1, 1, 2, 1, 3},
         {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15}},
        {"PatchBlockOfSmallFrames", {2, 3, 3, 2, 5, 4, 2, 5}, {2, 5, 3, 6, 1, 0, 4, 7}},
        {"PatchBlockOfTheEncoder", {2, 3, 16, 2, 14, 16, 2, 14}, {2, 5, 3, 6, 1, 0, 4, 7}},
    }),
    [](const ::testing::TestParamInfo<PermuteCase>& info) { return info.param.name; });

// A zero extent means no elements, so the null source is never read and the single output float is
// never written.
TEST(PermuteTensor, EmptyTensorWritesNothing) {
  float dst = 3.0f;
  EXPECT_EQ(PermuteTensorFast(nullptr, &dst, {4, 0, 2}, {1, 0, 2}), 0);
  EXPECT_EQ(dst, 3.0f);
}

struct RefusedCase {
  const char* name;
  Shape shape;
  Shape perm;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class PermuteTensorRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Each refusal returns -1, leaves all 64 outputs at -1, and logs its message under OmniModel.
TEST_P(PermuteTensorRefuses, WithOneLineAndWritesNothing) {
  const RefusedCase& c = GetParam();
  const std::vector<float> src(64, 1.0f);
  std::vector<float> dst(64, -1.0f);
  testing::LogCapture log;
  EXPECT_EQ(PermuteTensorFast(src.data(), dst.data(), c.shape, c.perm), -1);
  EXPECT_EQ(dst, std::vector<float>(64, -1.0f));
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << c.message;
}

// A permutation must have as many axes as the shape, between 1 and 16 of them. It must keep the
// last axis last and name each axis once, and the element count must fit size_t: 2^40 × 2^40 × 2
// does not.
INSTANTIATE_TEST_SUITE_P(
    Permutations, PermuteTensorRefuses,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"LastAxisMoved",
         {2, 4, 8},
         {0, 2, 1},
         "a permutation must keep the last axis last, not move axis 1 there"},
        {"FewerAxesThanTheShape",
         {2, 4, 8},
         {1, 0},
         "cannot permute a tensor of 3 axes by a permutation of 2"},
        {"MoreAxesThanTheShape",
         {4, 8},
         {1, 0, 2},
         "cannot permute a tensor of 2 axes by a permutation of 3"},
        {"NoAxes", {}, {}, "cannot permute a tensor of 0 axes by a permutation of 0"},
        {"AxisRepeated",
         {2, 4, 8},
         {0, 0, 2},
         "the axis 0 appears twice or does not exist in a permutation of 3"},
        {"AxisOutOfRange",
         {2, 4, 8},
         {3, 1, 2},
         "the axis 3 appears twice or does not exist in a permutation of 3"},
        {"SeventeenAxes",
         Shape(17, 1),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         "cannot permute a tensor of 17 axes, more than 16"},
        {"CountOverflows",
         {size_t{1} << 40, size_t{1} << 40, 2},
         {1, 0, 2},
         "a tensor of 3 axes is too large to permute"},
    }),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace torv::lm_model::omni
