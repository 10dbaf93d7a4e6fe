// Checkpoint files made hostile: JSON nested far past any real config.json or safetensors header,
// and a path that names no regular file. Each is refused with a message naming the problem; none
// crashes torv-pack or blocks it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "sources/hf_checkpoint.h"
#include "sources/safetensors.h"
#include "support/temp_dir.h"

namespace torv::testing {
namespace {

// Deep enough that a recursive copy or dump of it overflows a main thread's stack of 8 MiB.
constexpr size_t kDeep = 400000;

std::string DeepArray() { return std::string(kDeep, '[') + std::string(kDeep, ']'); }

// Opens the checkpoint file the case made; the error when it is refused.
std::string OpenConfig(const TempDir& dir) {
  std::string error;
  EXPECT_EQ(pack::OpenHfCheckpoint(dir.path().string(), &error), nullptr);
  return error;
}

std::string OpenSafetensors(const TempDir& dir) {
  std::string error;
  EXPECT_EQ(pack::SafetensorsFile::Open(dir.Path("model.safetensors"), &error), nullptr);
  return error;
}

struct HostileCase {
  const char* name;
  std::function<void(const TempDir& dir)> make;
  std::function<std::string(const TempDir& dir)> open;
  const char* message;  // a fragment of the error
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"config_json_nested_past_any_stack",
     [](const TempDir& dir) {
       dir.Write("config.json", "{\"architectures\": " + DeepArray() + "}");
     },
     OpenConfig, "config.json' is not a JSON object: nested deeper than 64 levels at byte 81"},
    {"config_json_is_a_fifo",
     [](const TempDir& dir) { ASSERT_EQ(mkfifo(dir.Path("config.json").c_str(), 0600), 0); },
     OpenConfig, "config.json' is a FIFO, not a regular file"},
    {"safetensors_shape_nested_past_any_stack",
     [](const TempDir& dir) {
       const std::string header = "{\"w\": {\"dtype\": \"F32\", \"shape\": " + DeepArray() +
                                  ", \"data_offsets\": [0, 4]}}";
       const uint64_t length = header.size();
       dir.Write("model.safetensors",
                 std::string(reinterpret_cast<const char*>(&length), 8) + header + "abcd");
     },
     OpenSafetensors, "the header is not a JSON object: nested deeper than 64 levels at byte 94"},
    {"safetensors_file_is_a_fifo",
     [](const TempDir& dir) { ASSERT_EQ(mkfifo(dir.Path("model.safetensors").c_str(), 0600), 0); },
     OpenSafetensors, "model.safetensors' is a FIFO, not a regular file"},
    // 2^32 x 2^32 elements wrap to 0: four bytes of data would have passed for the whole tensor.
    {"safetensors_shape_whose_count_wraps",
     [](const TempDir& dir) {
       const std::string header =
           "{\"w\": {\"dtype\": \"F32\", \"shape\": [4294967296, 4294967296, 1], "
           "\"data_offsets\": [0, 0]}}";
       const uint64_t length = header.size();
       dir.Write("model.safetensors",
                 std::string(reinterpret_cast<const char*>(&length), 8) + header);
     },
     OpenSafetensors, "has a shape of more elements than any file holds"},
};

class HostileCheckpoint : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCheckpoint, IsRefusedNamingTheProblem) {
  TempDir dir;
  GetParam().make(dir);
  const std::string error = GetParam().open(dir);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCheckpoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torv::testing
