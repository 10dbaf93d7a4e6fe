// Tensor slices through files: raw round trips for every element type, appends, offsets, text
// dumps, and the failures of missing, short and unwritable files and of full devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::torv_components {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

class TensorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("torv_files_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  fs::path dir_;
};

const std::vector<std::pair<int32_t, size_t>>& ElementSizes() {
  static const std::vector<std::pair<int32_t, size_t>> sizes = {
      {kInt8, 1},   {kUInt8, 1},   {kFloat16, 2}, {kInt16, 2},
      {kUInt16, 2}, {kFloat32, 4}, {kInt32, 4},   {kInt64, 8}};
  return sizes;
}

TEST_F(TensorFiles, BinaryRoundTripForEveryType) {
  std::mt19937 rng(7);
  for (const auto& [code, size] : ElementSizes()) {
    const std::string path = Path("round_trip_" + std::to_string(code) + ".bin");
    std::vector<uint8_t> tensor(10 * size);
    for (auto& byte : tensor) byte = static_cast<uint8_t>(rng());
    // Two appends: elements 2..5, then 6..9.
    ASSERT_EQ(SaveTensorToBinaryFile(code, tensor.data(), 2, 4, path), 0);
    ASSERT_EQ(SaveTensorToBinaryFile(code, tensor.data(), 6, 4, path), 0);
    ASSERT_EQ(fs::file_size(path), 8 * size);

    std::vector<uint8_t> loaded(10 * size, 0);
    ASSERT_EQ(LoadBinaryFileToTensor(code, loaded.data(), 1, 0, 8, path, 0), 0);
    EXPECT_EQ(std::memcmp(loaded.data() + size, tensor.data() + 2 * size, 8 * size), 0)
        << "code " << code;
    EXPECT_EQ(loaded[0], 0);
    EXPECT_EQ(loaded[9 * size], 0);
  }
}

TEST_F(TensorFiles, LoadSeeksByElementsPlusBytes) {
  // A four-byte header, then int16 elements 100, 101, ...: the KV-cache file's layout.
  const std::string path = Path("with_header.bin");
  {
    std::ofstream file(path, std::ios::binary);
    const int32_t header = 6;
    file.write(reinterpret_cast<const char*>(&header), sizeof(header));
    for (int16_t v = 100; v < 106; ++v) file.write(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  std::vector<int16_t> dst(4, -1);
  ASSERT_EQ(LoadBinaryFileToTensor(kInt16, dst.data(), 1, 2, 3, path, 4), 0);
  EXPECT_EQ(dst, (std::vector<int16_t>{-1, 102, 103, 104}));
}

TEST_F(TensorFiles, LoadFailsOnMissingFile) {
  LogCapture log;
  const std::string path = Path("missing.bin");
  std::vector<float> dst(2, 3.0f);
  EXPECT_EQ(LoadBinaryFileToTensor(kFloat32, dst.data(), 0, 0, 2, path, 0), -1);
  EXPECT_EQ(dst, (std::vector<float>{3.0f, 3.0f}));
  EXPECT_TRUE(log.Has("open file " + path + " failed!", "lm_mem_manager", morak::mlog::kLevelError))
      << log.Dump();
}

// A FIFO would block the load until some writer came, and a device would pass its endless bytes
// for tensor contents: neither is opened as a tensor file.
TEST_F(TensorFiles, LoadRefusesWhatIsNoRegularFile) {
  const std::string fifo = Path("fifo.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, kind] : {std::pair<std::string, std::string>{fifo, "a FIFO"},
                                   {"/dev/zero", "a character device"},
                                   {dir_.string(), "a directory"}}) {
    LogCapture log;
    std::vector<float> dst(2, 3.0f);
    EXPECT_EQ(LoadBinaryFileToTensor(kFloat32, dst.data(), 0, 0, 2, path, 0), -1) << path;
    EXPECT_EQ(dst, (std::vector<float>{3.0f, 3.0f})) << path;
    EXPECT_TRUE(log.Has("'" + path + "' is " + kind + ", not a regular file")) << log.Dump();
    EXPECT_TRUE(log.Has("open file " + path + " failed!")) << log.Dump();
  }
}

// A truncated file must not pass for a loaded tensor: what was there is read, the rest is left as
// it was, and the call fails.
TEST_F(TensorFiles, LoadFailsOnShortFile) {
  const std::string path = Path("short.bin");
  const std::vector<int32_t> stored = {1, 2};
  ASSERT_EQ(SaveTensorToBinaryFile(kInt32, stored.data(), 0, 2, path), 0);
  struct Case {
    int64_t file_index;
    std::vector<int32_t> expected;
  };
  for (const Case& c : {Case{0, {1, 2, -7, -7}}, Case{5, {-7, -7, -7, -7}}}) {
    LogCapture log;
    std::vector<int32_t> dst(4, -7);
    EXPECT_EQ(LoadBinaryFileToTensor(kInt32, dst.data(), 0, c.file_index, 4, path, 0), -1);
    EXPECT_EQ(dst, c.expected);
    EXPECT_TRUE(log.HasFragment("read file " + path + " failed")) << log.Dump();
  }
}

TEST_F(TensorFiles, TextDumpAppendsOneValuePerLine) {
  const std::string path = Path("dump.txt");
  const std::vector<float> floats = {0.1f, -2.5f, 1234567.0f, 1e-7f};
  const std::vector<int32_t> ints = {-3, 1234567};
  std::vector<half> halves = {half(0.333f), half(-65504.0f)};
  const std::vector<int8_t> bytes = {-128, 65};
  ASSERT_EQ(SaveTensorToFile(kFloat32, floats.data(), 0, 4, path), 0);
  ASSERT_EQ(SaveTensorToFile(kInt32, ints.data(), 0, 2, path), 0);
  ASSERT_EQ(SaveTensorToFile(kFloat16, halves.data(), 0, 2, path), 0);
  ASSERT_EQ(SaveTensorToFile(kInt8, bytes.data(), 1, 1, path), 0);
  ASSERT_EQ(SaveTensorToFile(kInt8, bytes.data(), 0, 0, path), 0);
  EXPECT_EQ(ReadAll(path),
            "0.1\n-2.5\n1.23457e+06\n1e-07\n"
            "-3\n1.23457e+06\n"
            "0.333008\n-65504\n"
            "65\n");
}

TEST_F(TensorFiles, WritersFailOnUnopenablePath) {
  const std::string path = Path("no_such_dir/out.bin");
  const std::vector<uint16_t> data = {1, 2};
  for (bool text : {true, false}) {
    LogCapture log;
    const int result = text ? SaveTensorToFile(kUInt16, data.data(), 0, 2, path)
                            : SaveTensorToBinaryFile(kUInt16, data.data(), 0, 2, path);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(
        log.Has("open file " + path + " failed!", "lm_mem_manager", morak::mlog::kLevelError))
        << log.Dump();
  }
  EXPECT_FALSE(fs::exists(path));
}

// A device that takes no bytes, as a full disk takes none: the writers fail with a message, also
// when the slice is small enough to wait in the stream's buffer until the file closes.
TEST_F(TensorFiles, WritersFailOnAFullDevice) {
  const std::string path = "/dev/full";
  const std::vector<uint16_t> data = {1, 2};
  for (bool text : {true, false}) {
    LogCapture log;
    const int result = text ? SaveTensorToFile(kUInt16, data.data(), 0, 2, path)
                            : SaveTensorToBinaryFile(kUInt16, data.data(), 0, 2, path);
    EXPECT_EQ(result, -1) << (text ? "text" : "binary");
    EXPECT_TRUE(
        log.Has("write file " + path + " failed!", "lm_mem_manager", morak::mlog::kLevelError))
        << log.Dump();
  }
}

}  // namespace
}  // namespace torv::torv_components
