// Reading files from outside: only regular files are read, whatever else a path names is refused
// at once with what it is, and a size limit holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "common/regular_file.h"
#include "support/temp_dir.h"

namespace torv::common {
namespace {

using testing::TempDir;

struct PathCase {
  const char* name;
  // Makes what the path names below dir; returns the path.
  std::function<std::string(const TempDir& dir)> make;
  // The error is the text that follows the quoted path, such as the system's message for a missing
  // file.
  const char* error;  // what follows the quoted path, or null when the file is read
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The link is followed to its regular file. /dev/zero is a character device that never ends, so it
// must be refused before any read.
const PathCase kPathCases[] = {
    {"regular_file", [](const TempDir& dir) { return dir.Write("f", "abc").string(); }, nullptr},
    {"empty_file", [](const TempDir& dir) { return dir.Write("f", "").string(); }, nullptr},
    {"link_to_a_regular_file",
     [](const TempDir& dir) {
       std::filesystem::create_symlink(dir.Write("f", "abc"), dir.Path("link"));
       return dir.Path("link");
     },
     nullptr},
    {"missing", [](const TempDir& dir) { return dir.Path("missing"); },
     ": No such file or directory"},
    {"directory", [](const TempDir& dir) { return dir.path().string(); },
     " is a directory, not a regular file"},
    {"fifo",
     [](const TempDir& dir) {
       const std::string path = dir.Path("fifo");
       // The EXPECT records a failed mkfifo but still returns the path, so the case runs and
       // reports what it finds there.
       EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
       return path;
     },
     " is a FIFO, not a regular file"},
    {"character_device", [](const TempDir&) { return std::string("/dev/zero"); },
     " is a character device, not a regular file"},
};

class RegularFilePaths : public ::testing::TestWithParam<PathCase> {};

// out starts as "stale" to show that a refusal clears it. The error only has to contain the quoted
// path and its suffix.
TEST_P(RegularFilePaths, AreReadOnlyWhenTheyNameARegularFile) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  std::string out = "stale";
  std::string error;
  const bool read = ReadRegularFile(path, out, error);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(read) << error;
    // file_size follows the link, so the empty file expects "" and every other readable case
    // expects "abc".
    EXPECT_EQ(out, std::filesystem::file_size(path) == 0 ? "" : "abc");
    return;
  }
  EXPECT_FALSE(read);
  EXPECT_EQ(out, "");
  EXPECT_NE(error.find("'" + path + "'" + GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, RegularFilePaths, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return info.param.name; });

// The limit is inclusive: 100 bytes are read under a limit of 100 and refused under 99. The second
// call also empties out, which the first call had filled.
TEST(RegularFile, SizeLimitAdmitsTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  const std::string path = dir.Write("f", std::string(100, 'x')).string();
  std::string out;
  std::string error;
  EXPECT_TRUE(ReadRegularFile(path, out, error, 100)) << error;
  EXPECT_EQ(out.size(), 100u);
  EXPECT_FALSE(ReadRegularFile(path, out, error, 99));
  EXPECT_EQ(error, "'" + path + "' holds 100 bytes, more than the 99 allowed");
  EXPECT_EQ(out, "");
}

// A range ending at the file's size, 6 + 4 = 10, is read. Starting at 7 needs 11 bytes, which the
// error names.
TEST(RegularFile, ReadAtReadsAnyRangeAndRefusesOnePastTheEnd) {
  TempDir dir;
  const std::string path = dir.Write("f", "0123456789").string();
  RegularFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  EXPECT_EQ(file.size(), 10u);
  char bytes[4] = {};
  ASSERT_TRUE(file.ReadAt(6, bytes, 4, error)) << error;
  EXPECT_EQ(std::string(bytes, 4), "6789");
  EXPECT_FALSE(file.ReadAt(7, bytes, 4, error));
  EXPECT_EQ(error, "'" + path + "' ends after 10 bytes, 11 needed");
}

}  // namespace
}  // namespace torv::common
