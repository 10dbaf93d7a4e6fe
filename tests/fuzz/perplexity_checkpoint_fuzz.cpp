// libFuzzer target for the reader of a perplexity run's checkpoint: every input is read as the
// checkpoint of a run with a window of 4 and a stride of 2. Whatever the bytes, the reader must
// refuse them or hand back counts that are non-negative and a finite, non-negative sum: the run
// computes positions from them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lm_model/perplexity/perplexity_files.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  torv_ppl_params_s params{};
  params.max_length = 4;
  params.stride = 2;
  torv::lm_model::PerplexityCheckpoint checkpoint;
  std::string why;
  if (torv::lm_model::ReadCheckpoint(file.Path(), params, checkpoint, why) ==
      torv::lm_model::CheckpointStatus::kLoaded) {
    if (checkpoint.n_tokens < 0 || checkpoint.prev_end_loc < 0 || checkpoint.begin_loc < 0 ||
        !std::isfinite(checkpoint.nll_sum) || checkpoint.nll_sum < 0 ||
        checkpoint.max_length != 4 || checkpoint.stride != 2) {
      std::abort();
    }
  }
  return 0;
}
