// The task road of the host accelerator runtime with a no-op model, as the engine's models drive
// it: create the task (zrDNNInferV2), set its callback, submit; the callback releases the task.
// Measures the latency from zrDTXSubmitTask to the callback, and tasks per second, on one virtual
// core and on any of four.
//
//   build/bench/bench_runtime_tasks [round trips]
#include <dnn/pack_writer.h>
#include <dnn/zr_runtime.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The bound this machine must meet: median round trip below 50 µs.
constexpr double kMedianBoundMicros = 50.0;
constexpr int kInFlight = 8;

struct Slot {
  zrDTXTaskHandle task = nullptr;
  std::atomic<bool> done{true};
  std::atomic<int64_t> finished_ns{0};
};

void OnDone(zrDTXTaskHandle task, int, void* user) {
  auto* slot = static_cast<Slot*>(user);
  slot->finished_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  zrDTXReleaseTask(task);
  slot->done.store(true, std::memory_order_release);
}

void WaitDone(const Slot& slot) {
  while (!slot.done.load(std::memory_order_acquire)) std::this_thread::yield();
}

// Creates a task in the slot and submits it; returns the submission time.
int64_t Submit(Slot& slot, zrDNNModelHandle model, uint64_t mask) {
  zrDTXTaskSchedule schedule{};
  schedule.backend_mask = mask;
  slot.task = nullptr;
  slot.done.store(false, std::memory_order_relaxed);
  if (zrDNNInferV2(&slot.task, nullptr, nullptr, model) != ZR_OK ||
      zrDTXSetTaskDoneCb(slot.task, &OnDone, &slot) != ZR_OK) {
    std::fprintf(stderr, "task creation failed\n");
    std::exit(1);
  }
  const int64_t start = Clock::now().time_since_epoch().count();
  if (zrDTXSubmitTask(slot.task, &schedule) != ZR_OK) {
    std::fprintf(stderr, "submission failed\n");
    std::exit(1);
  }
  return start;
}

double Percentile(std::vector<double>& values, double p) {
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

// Median submit → callback latency in µs, one task in flight.
double RoundTrips(zrDNNModelHandle model, uint64_t mask, int count, const char* label) {
  Slot slot;
  std::vector<double> micros;
  micros.reserve(count);
  for (int i = 0; i < count + count / 10; ++i) {  // the first tenth warms up
    const int64_t start = Submit(slot, model, mask);
    WaitDone(slot);
    if (i >= count / 10) micros.push_back((slot.finished_ns.load() - start) / 1000.0);
  }
  const double median = Percentile(micros, 0.5);
  const double p90 = Percentile(micros, 0.9);
  const double p99 = Percentile(micros, 0.99);
  std::printf(
      "  %-16s submit -> callback  median %6.1f us  p90 %6.1f us  p99 %6.1f us   "
      "bound: median < %.0f us  %s\n",
      label, median, p90, p99, kMedianBoundMicros,
      median < kMedianBoundMicros ? "[met]" : "[MISSED]");
  return median;
}

// Tasks per second with kInFlight tasks kept in flight.
void Throughput(zrDNNModelHandle model, uint64_t mask, int count, const char* label) {
  std::vector<Slot> slots(kInFlight);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots[i % kInFlight];
    WaitDone(slot);
    Submit(slot, model, mask);
  }
  for (Slot& slot : slots) WaitDone(slot);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-16s %8.0f tasks/s (%d in flight)\n", label, count / seconds, kInFlight);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  std::string dir = (std::filesystem::temp_directory_path() / "torv-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string path = dir + "/noop.zrm";
  zr::pack::PackWriter writer;
  zr::pack::ModelEntry noop;
  noop.name = "noop";
  noop.kind = "noop";
  std::string error;
  std::vector<uint8_t> bytes;
  if (!writer.AddModel(noop, &error) || !writer.Write(zr::pack::AppendTo(&bytes), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  zrDNNPackHandle pack = nullptr;
  zrDNNModelHandle model = nullptr;
  const char* paths[] = {path.c_str()};
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK ||
      zrDNNGetModelHandle(&model, pack, "noop") != ZR_OK) {
    return 1;
  }

  std::printf("host runtime task road, no-op model, %d round trips, %u hardware threads\n", count,
              std::thread::hardware_concurrency());
  const double one = RoundTrips(model, ZRDTX_BACKEND_CORE0, count, "1 virtual core");
  const double four = RoundTrips(model, ZRDTX_BACKEND_ANY, count, "4 virtual cores");
  Throughput(model, ZRDTX_BACKEND_CORE0, 5 * count, "1 virtual core");
  Throughput(model, ZRDTX_BACKEND_ANY, 5 * count, "4 virtual cores");

  zrDNNRelease(pack);
  std::filesystem::remove_all(dir);
  return one < kMedianBoundMicros && four < kMedianBoundMicros ? 0 : 2;
}
