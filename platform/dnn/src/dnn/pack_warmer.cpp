#include "dnn/pack_warmer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

namespace zr::host {
namespace {

// Bytes read per step: the stop request is seen between steps, so a pack released while it
// warms waits for at most one step's read.
constexpr uint64_t kStep = 8u << 20;
// Steps read at once, each by a thread of its own: a fault reads synchronously.
constexpr uint64_t kStreams = 4;

std::atomic<uint64_t> started_count{0};
std::atomic<uint64_t> live_count{0};

uint64_t ReadMemAvailable() {
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) return 0;
  char line[128];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
  }
  std::fclose(file);
  return found ? static_cast<uint64_t>(kib) * 1024 : 0;
}

std::atomic<uint64_t (*)()> memory_reader{&ReadMemAvailable};

}  // namespace

uint64_t AvailableMemory() { return memory_reader.load()(); }

void SetAvailableMemoryReader(uint64_t (*reader)()) {
  memory_reader.store(reader != nullptr ? reader : &ReadMemAvailable);
}

std::unique_ptr<PackWarmer> PackWarmer::Start(const uint8_t* data, uint64_t size) {
  if (size > AvailableMemory()) return nullptr;
  try {
    return std::unique_ptr<PackWarmer>(new PackWarmer(data, size));
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the pack is read as it is used, as without a warmer
  }
}

PackWarmer::PackWarmer(const uint8_t* data, uint64_t size)
    : data_(data), size_(size), thread_(&PackWarmer::Run, this) {
  started_count.fetch_add(1, std::memory_order_relaxed);
  live_count.fetch_add(1, std::memory_order_relaxed);
}

PackWarmer::~PackWarmer() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
  live_count.fetch_sub(1, std::memory_order_relaxed);
}

void PackWarmer::Run() {
  // The page table is filled step by step: the pages a step lacks are read in the same fault, in
  // folios as large as the mapping's huge pages (it asks for them), so that runs read the weights
  // through 2 MB mappings. Asking for the whole pack first (MADV_WILLNEED) read it in small
  // pages, which the mapping then took one by one: decode streamed the weights at 20-22 GB/s
  // instead of 31. Each fault reads synchronously, so kStreams threads take every kStreams-th
  // step: with one, a first prefill 1.17 times as long as a warm one waited on the reads, with
  // four 1.09 times. A hint all the same: a kernel without MADV_POPULATE_READ leaves the faults
  // to the first run, and a file cut short under the mapping fails them (touching its pages
  // instead would kill the process).
  auto populate = [this](uint64_t first) {
    for (uint64_t at = first; at < size_ && !stop_.load(std::memory_order_relaxed);
         at += kStreams * kStep) {
      ::madvise(const_cast<uint8_t*>(data_ + at), std::min(kStep, size_ - at), MADV_POPULATE_READ);
    }
  };
  std::vector<std::thread> others;
  uint64_t first = kStep;
  try {
    for (; first < kStreams * kStep; first += kStep) others.emplace_back(populate, first);
  } catch (const std::system_error&) {
    // No thread to spare: this one takes the steps of the streams that did not start.
  }
  for (uint64_t rest = first; rest < kStreams * kStep; rest += kStep) populate(rest);
  populate(0);
  for (std::thread& t : others) t.join();
}

uint64_t PackWarmer::StartedCount() { return started_count.load(std::memory_order_relaxed); }
uint64_t PackWarmer::LiveCount() { return live_count.load(std::memory_order_relaxed); }

}  // namespace zr::host
