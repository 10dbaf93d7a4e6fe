/*
 * Draws a text progress bar on standard error. Advance adds written bytes and redraws at most once
 * per kRedraw. Finish forces a full bar and ends its line. The destructor ends a line left half
 * drawn.
 */
#include "progress.h"

#include <cstdio>

namespace torv::pack {
namespace {

constexpr int kWidth = 40;
constexpr auto kRedraw = std::chrono::milliseconds(200);

}  // namespace

Progress::~Progress() {
  // Ends a drawn but unfinished bar's line, so later output on standard error starts on a fresh
  // line.
  if (drawn_ && !finished_) std::fputc('\n', stderr);
}

void Progress::Advance(uint64_t bytes, const std::string& label) {
  done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  // The first call always draws; later calls draw only once kRedraw has passed since the last
  // draw.
  if (!drawn_ || now - last_ >= kRedraw) {
    last_ = now;
    Draw(label);
  }
}

void Progress::Finish() {
  if (!enabled_ || finished_) return;
  done_ = total_;
  Draw("done");
  std::fputc('\n', stderr);
  finished_ = true;
}

void Progress::Draw(const std::string& label) {
  if (!enabled_) return;
  drawn_ = true;
  // An empty total counts as complete. Example: 300 of 600 bytes gives share 0.5, so 20 '=' then
  // '>' padded with spaces to 40.
  const double share = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
  const int filled = static_cast<int>(share * kWidth);
  std::string bar(static_cast<size_t>(filled), '=');
  if (filled < kWidth) bar += '>';
  // resize both pads and cuts, so a share above 1 still yields exactly kWidth characters.
  bar.resize(kWidth, ' ');
  // The leading \r returns to the line start, so each draw overwrites the last one; the label is
  // padded or cut to 32 characters.
  std::fprintf(stderr, "\r[%s] %3d%% %-32.32s", bar.c_str(), static_cast<int>(share * 100.0),
               label.c_str());
  std::fflush(stderr);
}

}  // namespace torv::pack
