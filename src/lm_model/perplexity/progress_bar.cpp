#include "lm_model/perplexity/progress_bar.h"

#include <algorithm>
#include <iostream>

namespace torv::lm_model {
namespace {

constexpr int kCells = 50;

// The bar and the percentage of current / total, up to the space before the percent sign. A
// position past the total fills the bar and shows more than 100; a text of no tokens is complete.
void PrintBar(int current, int total) {
  const float x = total > 0 ? static_cast<float>(current) / static_cast<float>(total) : 1.0f;
  const int filled = static_cast<int>(std::clamp(x * kCells, 0.0f, static_cast<float>(kCells)));
  const double percent = std::clamp(static_cast<double>(x) * 100.0, 0.0, 1e9);
  std::cout << "[";
  for (int i = 0; i < kCells; ++i) std::cout << (i < filled ? "=" : i == filled ? ">" : " ");
  std::cout << "] " << static_cast<int>(percent);
}

}  // namespace

void PrintProgressBar(int current, int total) {
  PrintBar(current, total);
  std::cout << " %\r" << std::flush;
}

void PrintProgressBar(int current, int total, double value) {
  PrintBar(current, total);
  std::cout << " % "
            << " " << value << "\r" << std::flush;
}

}  // namespace torv::lm_model
