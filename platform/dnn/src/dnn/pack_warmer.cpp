#include "dnn/pack_warmer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace zr::host {
namespace {

// Bytes read per step: the stop request is seen between steps, so a pack released while it
// warms waits for at most one step's read.
constexpr uint64_t kStep = 8u << 20;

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
  // First the whole pack is asked for: the kernel reads it in large requests while nothing
  // waits. Populating from the start instead faults it in page by page in small synchronous
  // reads: a first pass over a 1.2 GB pack 2.5 s after its load took 2.3-2.8 s then, as long as
  // with no reading ahead, against 0.2 s this way. Then the page table is filled from the page
  // cache, sparing the first run a fault per page. Both are hints: a kernel without the second
  // leaves the faults to the first run, and a file cut short under the mapping fails them
  // (touching its pages instead would kill the process).
  for (uint64_t at = 0; at < size_ && !stop_.load(std::memory_order_relaxed); at += kStep) {
    ::madvise(const_cast<uint8_t*>(data_ + at), std::min(kStep, size_ - at), MADV_WILLNEED);
  }
  for (uint64_t at = 0; at < size_ && !stop_.load(std::memory_order_relaxed); at += kStep) {
    ::madvise(const_cast<uint8_t*>(data_ + at), std::min(kStep, size_ - at), MADV_POPULATE_READ);
  }
}

uint64_t PackWarmer::StartedCount() { return started_count.load(std::memory_order_relaxed); }
uint64_t PackWarmer::LiveCount() { return live_count.load(std::memory_order_relaxed); }

}  // namespace zr::host
