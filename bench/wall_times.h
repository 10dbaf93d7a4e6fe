// Wall times of a step over several runs, and of a reference script's `--bench` mode timed in the
// same run, for benchmarks that print their figure beside a peer's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/reference_files.h"
#include "support/run_command.h"

namespace torv::bench {

// Runs before the measured ones, on both sides: caches, page faults and plans settle there.
inline constexpr int kWarmUpRuns = 3;

// The median and, on a machine that others share, the fastest run, closer to the work itself.
struct Times {
  double median_ms;
  double min_ms;
};

// Times of body over the runs after a few unmeasured ones; a failing body ends the program.
template <typename Body>
Times Time(int runs, Body&& body) {
  std::vector<double> times;
  for (int run = -kWarmUpRuns; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (body() != 0) {
      std::fprintf(stderr, "the timed step failed\n");
      std::exit(1);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (run >= 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

// The times a reference script prints for `--bench <runs + warm-up> <arguments>` as
// {"median_ms": .., "min_ms": ..}; a script that fails ends the program.
inline Times ReferenceTimes(const std::string& script, int runs, const std::string& arguments) {
  const std::string command = testing::ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                              testing::ShellQuote(testing::ReferencePath(script)) + " --bench " +
                              std::to_string(runs + kWarmUpRuns) + arguments;
  const testing::CommandResult result = testing::RunCommand(command);
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s exited with %d\n", command.c_str(), result.exit_code);
    std::exit(1);
  }
  const nlohmann::json reference = nlohmann::json::parse(result.out);
  return {reference.at("median_ms").get<double>(), reference.at("min_ms").get<double>()};
}

}  // namespace torv::bench
