// Splits independent rows of work over the machine's cores. The host's accelerator calls are
// synchronous, so between them the cores are idle and CPU work over many rows (a perplexity
// window's logits) may use all of them.
#pragma once

#include <cstdint>
#include <functional>

namespace torv::utils {

// Runs body(first, last) over [0, count) in contiguous blocks of at least min_rows rows, one
// block per hardware thread, the calling thread taking the last; returns when every block is
// done. body must not throw, and must not depend on which block a row falls in.
void ParallelRows(int64_t count, int64_t min_rows,
                  const std::function<void(int64_t, int64_t)>& body);

}  // namespace torv::utils
