// Media features into the prompt's embedding rows: the r-th placeholder row takes the r-th feature
// row, nothing happens without placeholders and features, and counts or widths that disagree
// (user text holding a placeholder, an encoder that gave nothing) leave the rows untouched.
#include "lm_model/omni_model/scatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::lm_model::omni {
namespace {

constexpr int32_t P = 7;  // the placeholder in these prompts

using Rows = std::vector<std::vector<float>>;

TEST(Scatter, PlaceholderRowsTakeTheFeatureRowsInOrder) {
  Rows embeds = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  ASSERT_EQ(ScatterFeatures({5, P, 5, P}, P, {{10, 11}, {20, 21}}, embeds), 0);
  EXPECT_EQ(embeds, (Rows{{0, 0}, {10, 11}, {2, 2}, {20, 21}}));
}

TEST(Scatter, NoPlaceholderAndNoFeatureDoesNothing) {
  Rows embeds = {{0, 0}, {1, 1}};
  ASSERT_EQ(ScatterFeatures({5, 5}, P, {}, embeds), 0);
  EXPECT_EQ(embeds, (Rows{{0, 0}, {1, 1}}));
}

struct ScatterRefusal {
  const char* name;
  std::vector<int32_t> ids;
  Rows features;
  const char* message;
};

void PrintTo(const ScatterRefusal& c, std::ostream* out) { *out << c.name; }

class ScatterRefuses : public ::testing::TestWithParam<ScatterRefusal> {};

TEST_P(ScatterRefuses, LeavingTheRowsUntouched) {
  const ScatterRefusal& c = GetParam();
  testing::LogCapture log;
  Rows embeds(c.ids.size(), std::vector<float>{9, 9});
  const Rows before = embeds;
  EXPECT_EQ(ScatterFeatures(c.ids, P, c.features, embeds), -1);
  EXPECT_EQ(embeds, before);
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << "expected: " << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, ScatterRefuses,
    ::testing::ValuesIn(std::vector<ScatterRefusal>{
        {"MorePlaceholdersThanFeatures",
         {P, P, P},
         {{1, 1}, {2, 2}},
         "3 rows of the placeholder 7 for 2 feature rows"},
        {"FailedEncoderGaveNothing", {5, P}, {}, "1 rows of the placeholder 7 for 0 feature rows"},
        {"FeaturesWithoutPlaceholders",
         {5, 5},
         {{1, 1}},
         "0 rows of the placeholder 7 for 1 feature rows"},
        {"NarrowFeatureRow",
         {P, P},
         {{1, 1}, {2}},
         "feature row 1 has 1 values for an embedding row of 2"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scatter, RefusesIdsAndRowsOfDifferentLengths) {
  testing::LogCapture log;
  Rows embeds = {{0}};
  EXPECT_EQ(ScatterFeatures({P, P}, P, {{1}, {2}}, embeds), -1);
  EXPECT_TRUE(log.Has("2 prompt ids but 1 embedding rows", "OmniModel"));
}

}  // namespace
}  // namespace torv::lm_model::omni
