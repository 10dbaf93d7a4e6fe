/*
 * Splits rows [0, count) into at most one block per hardware thread, each of about min_rows rows
 * or more. All blocks but the last run on new threads, the last on the caller, then all are
 * joined.
 */
#include "utils/parallel_rows.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace torv::utils {

void ParallelRows(int64_t count, int64_t min_rows,
                  const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
  const int64_t blocks = std::clamp<int64_t>(count / std::max<int64_t>(1, min_rows), 1, cores);
  // count 10, min_rows 3, 8 cores gives blocks 3 and per_block 4: threads take [0,4) and [4,8),
  // and the caller takes [8,10).
  const int64_t per_block = (count + blocks - 1) / blocks;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(blocks - 1));
  for (int64_t first = 0; first + per_block < count; first += per_block) {
    workers.emplace_back(body, first, first + per_block);
  }
  body(static_cast<int64_t>(workers.size()) * per_block, count);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace torv::utils
