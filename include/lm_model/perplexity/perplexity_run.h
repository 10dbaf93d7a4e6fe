// One perplexity evaluation: the windows over a text's ids, their labels and loss, the progress
// bar, the checkpoint after every window, resuming from it, and the result. The model supplies the
// logits of each window (PerplexityWindows); everything else is here, once for every family.
//
// Threads: the caller's; the checkpoint file name is shared by every run in one working directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm_model/perplexity/perplexity_files.h"
#include "torv.h"
#include "utils/log.h"

namespace torv::lm_model {

// What a model does for the evaluation.
class PerplexityWindows {
 public:
  virtual ~PerplexityWindows() = default;
  // Runs the window and leaves in row FirstRow(window length) + k of logits the logits that
  // follow window token k. 0, or -1 after the model's own error line.
  virtual int32_t Run(const std::vector<int32_t>& window,
                      std::vector<std::vector<double>>& logits) = 0;
  virtual size_t FirstRow(size_t length) const = 0;
  // The next window starts from empty caches.
  virtual void Reset() = 0;
  // The step every logit is a whole multiple of (quantised logits), or 0.
  virtual double Grid() const { return 0.0; }
};

// How a family's evaluation differs.
struct PerplexityStyle {
  // The bar before each window (the sliding models, with the window's loss at debug level), or
  // after each window with its loss (InternVL).
  bool bar_before_window = true;
  // A window that cannot be scored ends the loop and the result covers the windows before it,
  // instead of failing the run; a run whose first window fails has no result and fails.
  bool failed_window_ends_run = false;
};

class PerplexityRun {
 public:
  // cache_len bounds a window; chunk sizes the logits buffer with vocab values per row.
  PerplexityRun(const torv_ppl_params_s& params, const TorvLogTag& tag, PerplexityStyle style,
                int64_t cache_len, int64_t chunk, int64_t vocab);

  // Resumes from the checkpoint when asked and checks the window parameters. 0 or -1.
  int32_t Start();
  // The part of text that is scored: all of it, or its first text_data_num bytes.
  std::string Text(const std::string& text) const;
  // Scores the ids window by window, prints the summary and writes the result. 0 or -1.
  int32_t Run(const std::vector<int32_t>& ids, PerplexityWindows& windows);

 private:
  // A resumed state that does not belong to a text of n ids. False after the line.
  bool ResumedStateFits(int64_t n) const;
  int32_t Finish(int64_t n);

  torv_ppl_params_s params_;
  const TorvLogTag& tag_;
  PerplexityStyle style_;
  int64_t cache_len_;
  int64_t chunk_;
  int64_t vocab_;
  PerplexityCheckpoint state_;
};

}  // namespace torv::lm_model
