// Reading a pack in after it is mapped: a pack that fits in the memory available is read in whole,
// no other is, a pack released while it is read in leaves no thread behind, and runs give the
// same bits whether or not their pack was read in ahead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dnn/zr_testing.h"
#include "support/decoder_harness.h"

namespace torv::testing {
namespace {

uint64_t NoMemory() { return 0; }
uint64_t PlentyOfMemory() { return uint64_t{1} << 40; }

// Memory one byte short of the pack the test loads, or exactly its size.
uint64_t pack_bytes = 0;
uint64_t OneByteShort() { return pack_bytes - 1; }
uint64_t ExactlyThePack() { return pack_bytes; }

class PackWarmerTest : public ::testing::Test {
 protected:
  void TearDown() override { zr::testing::SetAvailableMemoryReader(nullptr); }

  // A small decoder pack; its path.
  std::string Pack() {
    const std::string path = dir_.Path("warm.zrm");
    if (std::filesystem::exists(path)) return path;
    std::string output;
    EXPECT_EQ(
        RunTorvPack("--random --hidden 64 --layers 2 --heads 4 --kv-heads 2 --ffn 96 --vocab 80 "
                    "--chunk 8 --cache 40 --output " +
                        path,
                    &output),
        0)
        << output;
    pack_bytes = std::filesystem::file_size(path);
    return path;
  }

  // The prefill's logits for a fixed prompt.
  std::vector<uint8_t> PrefillLogits() {
    LoadedPack pack(Pack());
    const ModelTensors m = pack.Model("model_prefill");
    OwnTensors t(m);
    for (int64_t r = 0; r < 8; ++r) {
      StoreValue(m.inputs[0], t.In(0), r, static_cast<double>((r * 11) % 80));
      StoreValue(m.inputs[1], t.In(1), r, static_cast<double>(r));
    }
    const int64_t window = m.inputs[2].valid_shape[1];
    for (int64_t r = 0; r < 8; ++r) {
      for (int64_t c = 0; c < window; ++c) {
        const bool open = c >= window - 8 && c <= window - 8 + r;
        StoreValue(m.inputs[2], t.In(2), r * window + c, open ? 0.0 : -1e30);
      }
    }
    EXPECT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_OK);
    return std::vector<uint8_t>(t.Out(0), t.Out(0) + m.outputs[0].aligned_size);
  }

  TempDir dir_;
};

struct MemoryCase {
  const char* name;
  uint64_t (*available)();
  bool warmed;
};

class PackWarmerMemoryTest : public PackWarmerTest,
                             public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(PackWarmerMemoryTest, OnlyAPackThatFitsInTheAvailableMemoryIsReadIn) {
  const std::string path = Pack();
  zr::testing::SetAvailableMemoryReader(GetParam().available);
  const auto before = zr::testing::ReadPackCounters();
  {
    LoadedPack pack(path);
    ASSERT_TRUE(pack.ok());
  }
  const auto after = zr::testing::ReadPackCounters();
  EXPECT_EQ(after.warmups_started - before.warmups_started, GetParam().warmed ? 1u : 0u);
  EXPECT_EQ(after.warmups_live, before.warmups_live);
}

INSTANTIATE_TEST_SUITE_P(Memory, PackWarmerMemoryTest,
                         ::testing::Values(MemoryCase{"Plenty", &PlentyOfMemory, true},
                                           MemoryCase{"ExactlyThePack", &ExactlyThePack, true},
                                           MemoryCase{"OneByteShort", &OneByteShort, false},
                                           MemoryCase{"Unknown", &NoMemory, false}),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                           return std::string(info.param.name);
                         });

// Pages of a file in the page cache, and its page count, by a mapping of its own.
struct Residency {
  size_t resident = 0, pages = 0;
};

Residency CachedPages(const std::string& path) {
  Residency r;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  const auto size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return r;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((size + page - 1) / page);
  if (mincore(map, size, in_core.data()) == 0) {
    r.pages = in_core.size();
    for (const unsigned char c : in_core) r.resident += c & 1;
  }
  munmap(map, size);
  return r;
}

// A pack several times the reading threads' steps, out of the page cache when it loads, is then
// read in to its last page while nothing runs it.
TEST_F(PackWarmerTest, APackThatFitsIsReadInWhole) {
  const std::string path = dir_.Path("large.zrm");
  std::string output;
  ASSERT_EQ(RunTorvPack("--random --hidden 512 --layers 12 --heads 8 --kv-heads 2 --ffn 2048 "
                        "--vocab 80 --chunk 8 --cache 40 --output " +
                            path,
                        &output),
            0)
      << output;
  ASSERT_GT(std::filesystem::file_size(path), uint64_t{80} << 20);
  {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  const Residency dropped = CachedPages(path);
  ASSERT_GT(dropped.pages, 0u);
  if (dropped.resident == dropped.pages) GTEST_SKIP() << "the page cache kept the pack";
  zr::testing::SetAvailableMemoryReader(&PlentyOfMemory);
  LoadedPack pack(path);
  ASSERT_TRUE(pack.ok());
  Residency now = CachedPages(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (now.resident < now.pages && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = CachedPages(path);
  }
  EXPECT_EQ(now.resident, now.pages);
}

// Released right after it loads, a pack is mostly still being read in: the release stops and
// joins the reading thread before the pages go.
TEST_F(PackWarmerTest, PackReleasedWhileItIsReadInLeavesNoThreadOrMapping) {
  const std::string path = Pack();
  zr::testing::SetAvailableMemoryReader(&PlentyOfMemory);
  const auto before = zr::testing::ReadPackCounters();
  constexpr int kLoads = 20;
  for (int i = 0; i < kLoads; ++i) {
    LoadedPack pack(path);
    ASSERT_TRUE(pack.ok());
  }
  const auto after = zr::testing::ReadPackCounters();
  EXPECT_EQ(after.warmups_started - before.warmups_started, uint64_t{kLoads});
  EXPECT_EQ(after.warmups_live, before.warmups_live);
  EXPECT_EQ(after.files_mapped_live, before.files_mapped_live);
}

TEST_F(PackWarmerTest, RunsGiveTheSameLogitsWhetherOrNotThePackWasReadIn) {
  zr::testing::SetAvailableMemoryReader(&NoMemory);
  const std::vector<uint8_t> cold = PrefillLogits();
  zr::testing::SetAvailableMemoryReader(&PlentyOfMemory);
  const std::vector<uint8_t> warmed = PrefillLogits();
  ASSERT_EQ(cold.size(), warmed.size());
  EXPECT_EQ(std::memcmp(cold.data(), warmed.data(), cold.size()), 0);
}

}  // namespace
}  // namespace torv::testing
