// The omni model's resource readers on files from outside: the mel filter bank's count of
// numbers, the rotary tables' exact size, the embedding table's rows, and the lookup of ids that
// the table does not hold.
#include "lm_model/omni_model/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace torv::lm_model::omni {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Writes the integers from 0 to count - 1, each followed by a space except every seventh, which is
// followed by a newline; Numbers(8) gives "0 1 2 3 4 5 6\n7 ". The reader therefore meets both
// kinds of whitespace.
std::string Numbers(int64_t count) {
  std::string text;
  for (int64_t i = 0; i < count; ++i) text += std::to_string(i) + (i % 7 == 6 ? "\n" : " ");
  return text;
}

// Copies the floats' raw bytes in host byte order, the form the binary table readers are given
// here.
std::string FloatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Six numbers spread over two lines of two and four fill 2 rows of 3 in file order, so rows do not
// follow the file's line breaks.
TEST(MelFilters, ReadsRowsOfNumbersInOrder) {
  TempDir dir;
  const std::string path = dir.Write("bank.txt", "0.5 1e-3\n-2 3.25 4 5\n").string();
  std::vector<std::vector<double>> bank;
  ASSERT_EQ(LoadMelFiltersT(path, 2, 3, bank), 0);
  EXPECT_EQ(bank, (std::vector<std::vector<double>>{{0.5, 1e-3, -2}, {3.25, 4, 5}}));
}

TEST(MelFilters, RefusesFilesWithoutExactlyRowsTimesColumnsNumbers) {
  TempDir dir;
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } kCases[] = {
      {"one too many", Numbers(kMelBins * kFrequencyBins + 1), "Too many elements in file!"},
      {"one too few", Numbers(kMelBins * kFrequencyBins - 1), "Not enough elements in file!"},
      {"a word inside", Numbers(100) + " x " + Numbers(kMelBins * kFrequencyBins),
       "Not enough elements in file!"},
      {"empty", "", "Not enough elements in file!"},
  };
  // Each case rewrites the same bank.txt. The bank starts as {{7.0}} so the last check can show
  // that a refused file leaves the output as it was.
  for (const auto& c : kCases) {
    LogCapture log;
    std::vector<std::vector<double>> bank = {{7.0}};
    EXPECT_EQ(
        LoadMelFiltersT(dir.Write("bank.txt", c.text).string(), kMelBins, kFrequencyBins, bank), -1)
        << c.name;
    EXPECT_TRUE(log.HasFragment(c.line)) << c.name << "\n" << log.Dump();
    EXPECT_EQ(bank, (std::vector<std::vector<double>>{{7.0}})) << c.name << ": out was written";
  }
  // A missing path and a directory path must both fail; only the missing path's log line is
  // checked.
  LogCapture log;
  std::vector<std::vector<double>> bank;
  EXPECT_EQ(LoadMelFiltersT(dir.Path("missing.txt"), 2, 2, bank), -1);
  EXPECT_TRUE(log.HasFragment("Failed to open file: " + dir.Path("missing.txt")));
  EXPECT_EQ(LoadMelFiltersT(dir.path().string(), 2, 2, bank), -1) << "a directory";
}

// Values run axis by axis, then position, then column, at index (axis * positions + position) *
// width + column. Row(1, 3)[1] is (1 * 4 + 3) * 2 + 1 = 15, and Row(2, 3)[1] is the last value,
// 23.
TEST(RotaryTable, ReadsAxesOfPositionRows) {
  TempDir dir;
  std::vector<float> values(RotaryTable::kAxes * 4 * 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  // Bytes past the table are not read.
  const std::string path = dir.Write("cos.bin", FloatBytes(values) + "tail").string();
  RotaryTable table;
  ASSERT_EQ(LoadRotaryTable(path, 4, 2, table), 0);
  EXPECT_EQ(table.Row(0, 0)[0], 0.0f);
  EXPECT_EQ(table.Row(1, 3)[1], static_cast<float>((1 * 4 + 3) * 2 + 1));
  EXPECT_EQ(table.Row(2, 3)[1], values.back());
}

// The file is one byte short of 3 axes x positions x width x 4 bytes. Presetting positions to 5
// shows that the failed load did not overwrite the table.
TEST(RotaryTable, RefusesAShortTableAndKeepsTheOldOne) {
  TempDir dir;
  const std::string path =
      dir.Write("cos.bin", std::string(3 * kRotaryPositions * kRotaryWidth * 4 - 1, '\0')).string();
  RotaryTable table;
  table.positions = 5;
  LogCapture log;
  EXPECT_EQ(LoadRotaryTable(path, kRotaryPositions, kRotaryWidth, table), -1);
  EXPECT_TRUE(log.HasFragment("File size mismatch. Expected bytes: 3145728, got: 3145727"))
      << log.Dump();
  EXPECT_EQ(table.positions, 5);
  EXPECT_EQ(LoadRotaryTable(dir.Path("missing.bin"), 4, 2, table), -1);
  EXPECT_TRUE(log.HasFragment("Failed to open file: " + dir.Path("missing.bin")));
}

// Ids may repeat and come in any order; each row returned is a copy of the table row for its id.
TEST(EmbeddingTable, ReadsRowsAndLooksUpIds) {
  TempDir dir;
  const std::string path =
      dir.Write("table.bin", FloatBytes({0, 1, 2, 10, 11, 12, 20, 21, 22})).string();
  EmbeddingTable table;
  ASSERT_EQ(LoadEmbeddingTable(path, 3, 3, table), 0);
  std::vector<std::vector<float>> rows;
  ASSERT_EQ(EmbedLookup(table, {2, 0, 2}, rows), 0);
  EXPECT_EQ(rows, (std::vector<std::vector<float>>{{20, 21, 22}, {0, 1, 2}, {20, 21, 22}}));
}

// Five floats hold row 0 whole and two of row 1's three values, so row 1 is the first incomplete
// row.
TEST(EmbeddingTable, RefusesAShortFileNamingTheFirstIncompleteRow) {
  TempDir dir;
  const std::string path = dir.Write("table.bin", FloatBytes({0, 1, 2, 10, 11})).string();
  EmbeddingTable table;
  LogCapture log;
  EXPECT_EQ(LoadEmbeddingTable(path, 3, 3, table), -1);
  EXPECT_TRUE(log.HasFragment("Failed to read row 1 of " + path)) << log.Dump();
  EXPECT_EQ(LoadEmbeddingTable(dir.Path("missing.bin"), 3, 3, table), -1);
  EXPECT_TRUE(log.HasFragment("Failed to open file: " + dir.Path("missing.bin")));
}

// The table holds the values 5 and 6, so 2 is the first id past its end. Id 0 is valid and comes
// first, yet rows must still end empty when the later id fails.
TEST(EmbeddingTable, LookupOfAnIdOutsideTheTableFailsAndLeavesNothing) {
  EmbeddingTable table{2, 1, {5.0f, 6.0f}};
  for (const int32_t id : {2, -1, 151936}) {
    LogCapture log;
    std::vector<std::vector<float>> rows = {{1.0f}};
    EXPECT_EQ(EmbedLookup(table, {0, id}, rows), -1) << id;
    EXPECT_TRUE(rows.empty()) << id;
    EXPECT_TRUE(log.HasFragment("Token ID out of range in EmbedLookup: " + std::to_string(id)))
        << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
