// The CPU embedding table: rows of a good weight file, every refusal of a file and of an id, and
// reloads that keep row addresses and keep the table whole when they fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "torv_components/cpu_embedding.h"

namespace torv::torv_components {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Level value that error lines carry in LogCapture; Logged and log.Has compare against it, so
// lines at other levels never match.
constexpr int32_t kError = 4;

// vocab x dim floats, element (t, i) = base + 10 t + i, as the host stores them.
std::string TableBytes(int32_t vocab, int32_t dim, float base) {
  // Rows are laid out one after another in host float byte order; for 5 x 3 with base 0.5 that is
  // 60 bytes, and element (2, 1) is 0.5 + 20 + 1 = 21.5.
  std::string bytes;
  for (int32_t t = 0; t < vocab; ++t) {
    for (int32_t i = 0; i < dim; ++i) {
      const float value = base + 10.0f * t + i;
      bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
  }
  return bytes;
}

// Recomputes each element with the same single-precision expression TableBytes wrote, so exact
// float equality is the right test; it reads dim floats from row, which must not be null.
bool RowHolds(const float* row, int32_t dim, int32_t t, float base) {
  for (int32_t i = 0; i < dim; ++i) {
    if (row[i] != base + 10.0f * t + i) return false;
  }
  return true;
}

// True when some error line of the tag "cpu_emb" starts with prefix.
bool Logged(const LogCapture& log, const std::string& prefix) {
  for (const auto& line : log.Lines()) {
    // rfind(prefix, 0) == 0 is a starts-with test, so a message need only begin with prefix, while
    // module and level must match exactly.
    if (line.module == "cpu_emb" && line.level == kError && line.message.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(CpuEmbedding, LoadsTheRowsOfAFileOfExactlyTheTable) {
  TempDir dir;
  // 5 rows of 3 floats make 60 bytes, exactly the size Init expects, so the load succeeds.
  const auto path = dir.Write("embed.bin", TableBytes(5, 3, 0.5f));
  CpuEmbedding table(5, 3);
  ASSERT_EQ(table.Init(path.string()), 0);
  for (int32_t t = 0; t < 5; ++t) EXPECT_TRUE(RowHolds(table.Forward(t), 3, t, 0.5f)) << t;

  std::vector<const float*> rows{nullptr};  // appended to, not cleared
  ASSERT_EQ(table.Forward(std::vector<int32_t>{4, 0, 4}, rows), 0);
  // The three pointers follow the existing nullptr, so the size is 4, and the duplicate id 4 gives
  // the same row pointer both times.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], nullptr);
  EXPECT_EQ(rows[1], table.Forward(4)) << "the last row";
  EXPECT_EQ(rows[2], table.Forward(0));
  EXPECT_EQ(rows[3], table.Forward(4));

  // Float ids are truncated toward zero.
  rows.clear();
  ASSERT_EQ(table.Forward(std::vector<float>{3.9f, -0.5f, 4.99f, 0.0f}, rows), 0);
  // 3.9 gives row 3, -0.5 gives row 0 rather than the -1 a floor would give, and 4.99 gives the
  // last row, 4.
  EXPECT_EQ(rows, (std::vector<const float*>{table.Forward(3), table.Forward(0), table.Forward(4),
                                             table.Forward(0)}));

  rows.clear();
  // Empty id lists of either type succeed and append nothing.
  EXPECT_EQ(table.Forward(std::vector<int32_t>{}, rows), 0);
  EXPECT_EQ(table.Forward(std::vector<float>{}, rows), 0);
  EXPECT_TRUE(rows.empty());
}

// A refused load: the table it is given, the file it is pointed at, the line it logs.
struct FileRefusal {
  // Label given to SCOPED_TRACE and used as the file name inside the temporary directory.
  const char* name;
  int32_t vocab;
  int32_t dim;
  int64_t file_bytes;   // -1: no file at the path
  const char* message;  // the start of the error line
};

TEST(CpuEmbedding, RefusesFilesThatAreNotExactlyTheTable) {
  // A 2 x 3 table needs 24 bytes: 20 and 28 are one float off, 25 is one byte off, and a
  // non-positive size is refused with its own message.
  const FileRefusal cases[] = {
      {"short_by_one_float", 2, 3, 20, "read file "},
      {"long_by_one_float", 2, 3, 28, "read file "},
      {"long_by_one_byte", 2, 3, 25, "read file "},
      {"empty_file", 2, 3, 0, "read file "},
      {"missing_file", 2, 3, -1, "weight_file_path is empty !!!"},
      {"no_rows", 0, 3, 0, "vocab_size and embed_dim must be positive, got 0 and 3"},
      {"negative_width", 2, -3, 24, "vocab_size and embed_dim must be positive, got 2 and -3"},
      // 4 * (2^31 - 1)^2 bytes are counted exactly and compared, never allocated.
      {"largest_table", std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
       24, "read file "},
  };
  TempDir dir;
  for (const FileRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    // No file is written for a negative size, so the path names nothing in the directory.
    if (c.file_bytes >= 0) dir.Write(c.name, std::string(static_cast<size_t>(c.file_bytes), 'e'));
    CpuEmbedding table(c.vocab, c.dim);
    LogCapture log;
    EXPECT_EQ(table.Init(path), 1);
    EXPECT_TRUE(Logged(log, c.message)) << log.Dump();
    // Each refusal logs exactly one line, so no second message may follow the first.
    EXPECT_EQ(log.Lines().size(), 1u) << "one line\n" << log.Dump();
    EXPECT_EQ(table.Forward(0), nullptr) << "no table after a refused first load";
  }
}

TEST(CpuEmbedding, SizeRefusalNamesThePathAndBothSizes) {
  TempDir dir;
  // 20 bytes against the 24 a 2 x 3 table needs; the message must name the path and both byte
  // counts.
  const auto path = dir.Write("short.bin", std::string(20, 'e'));
  CpuEmbedding table(2, 3);
  LogCapture log;
  EXPECT_EQ(table.Init(path.string()), 1);
  EXPECT_TRUE(log.Has(
      "read file " + path.string() + " failed! It holds 20 bytes; 2 rows of 3 floats take 24.",
      "cpu_emb", kError))
      << log.Dump();
}

TEST(CpuEmbedding, RefusesPathsThatNameNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir.Path("embed.fifo");
  // mkfifo returns 0 on success; no writer is ever attached to this FIFO during the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  // Each path must make Init return 1 and log a line that starts with its message.
  const Case cases[] = {
      {"", "weight_file_path is empty !!!"},
      {dir.path().string(), "open file " + dir.path().string() + " failed!"},
      {fifo, "open file " + fifo + " failed!"},  // opened without waiting for a writer
  };
  for (const Case& c : cases) {
    CpuEmbedding table(2, 3);
    LogCapture log;
    EXPECT_EQ(table.Init(c.path), 1) << c.path;
    EXPECT_TRUE(Logged(log, c.message)) << log.Dump();
  }
}

TEST(CpuEmbedding, ReloadKeepsRowAddressesAndAFailedReloadKeepsTheTable) {
  TempDir dir;
  // first and second each fill a 3 x 4 table (48 bytes) with different bases; short_file holds
  // only 2 rows (32 bytes), so loading it must fail.
  const auto first = dir.Write("first.bin", TableBytes(3, 4, 0.0f));
  const auto second = dir.Write("second.bin", TableBytes(3, 4, 100.0f));
  const auto short_file = dir.Write("short.bin", TableBytes(2, 4, 200.0f));
  CpuEmbedding table(3, 4);
  ASSERT_EQ(table.Init(first.string()), 0);
  // Address of the last row, kept across the reloads below.
  const float* row = table.Forward(2);
  ASSERT_NE(row, nullptr);

  ASSERT_EQ(table.Init(second.string()), 0);
  EXPECT_EQ(table.Forward(2), row) << "rows keep their addresses";
  // The same pointer now reads the second file's values, so the reload wrote into the existing
  // rows.
  EXPECT_TRUE(RowHolds(row, 4, 2, 100.0f));

  // The failed reload returns 1 and leaves every row with the second file's values, not a mix with
  // the short file's.
  EXPECT_EQ(table.Init(short_file.string()), 1);
  for (int32_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(RowHolds(table.Forward(t), 4, t, 100.0f)) << "row " << t << " untouched";
  }
}

TEST(CpuEmbedding, RefusesIdsOutsideTheTableWithoutTouchingTheOutput) {
  TempDir dir;
  const auto path = dir.Write("embed.bin", TableBytes(5, 2, 0.0f));
  CpuEmbedding table(5, 2);
  ASSERT_EQ(table.Init(path.string()), 0);

  // -1 and 5 lie just outside each end of a 5-row table, and the int32 extremes are refused as
  // well.
  for (const int32_t id :
       {-1, 5, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    LogCapture log;
    EXPECT_EQ(table.Forward(id), nullptr) << id;
    EXPECT_TRUE(
        log.Has("Token id " + std::to_string(id) + " is outside the embedding table of 5 rows",
                "cpu_emb", kError))
        << log.Dump();
  }

  const std::vector<const float*> before{table.Forward(1)};
  std::vector<const float*> rows = before;
  // Ids 0 and 2 are valid and come before 5, yet nothing is appended: the batch is refused whole,
  // not cut short.
  EXPECT_EQ(table.Forward(std::vector<int32_t>{0, 2, 5, 1}, rows), 1);
  EXPECT_EQ(rows, before) << "nothing appended when an id has no row";

  const float inf = std::numeric_limits<float>::infinity();
  // After truncation toward zero, -1.0 and 5.0 still fall outside the table; the huge values, the
  // infinities and NaN have no row either, and the valid 0.0 ahead of each still gets nothing
  // appended.
  for (const float id : {-1.0f, 5.0f, 1e30f, -1e30f, inf, -inf, std::nanf("")}) {
    LogCapture log;
    rows = before;
    EXPECT_EQ(table.Forward(std::vector<float>{0.0f, id}, rows), 1) << id;
    EXPECT_EQ(rows, before);
    EXPECT_TRUE(Logged(log, "Token id ")) << log.Dump();
  }
}

// Before any Init both lookups fail: the batch returns 1, leaves rows empty and logs that the
// table is not loaded.
TEST(CpuEmbedding, LookupsBeforeAnyLoadFail) {
  CpuEmbedding table(4, 4);
  LogCapture log;
  std::vector<const float*> rows;
  EXPECT_EQ(table.Forward(0), nullptr);
  EXPECT_EQ(table.Forward(std::vector<int32_t>{0}, rows), 1);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Logged(log, "The embedding table is not loaded")) << log.Dump();
}

}  // namespace
}  // namespace torv::torv_components
