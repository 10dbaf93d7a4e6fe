// The two files of a perplexity run: the checkpoint "ppl_ckpt.json" that a run rewrites after
// every window so that an interrupted run can resume, and the result file that ends a run. Both
// are the JSON library's pretty print (4 spaces, UTF-8, shortest round-trip doubles, NaN as null,
// no final newline); docs/perplexity-files.md documents them.
#pragma once

#include <cstdint>
#include <string>

#include "torv.h"

namespace torv::lm_model {

inline constexpr const char* kCheckpointFile = "ppl_ckpt.json";
inline constexpr const char* kResultSuffix = ".ppl.json";

// Where an evaluation stands after a window, and the parameters it runs with.
struct PerplexityCheckpoint {
  int32_t text_data_num = 0;
  int32_t max_length = 0;
  int32_t stride = 0;
  int32_t n_tokens = 0;      // tokens scored so far
  int32_t prev_end_loc = 0;  // end (exclusive) of the last window scored
  int32_t begin_loc = 0;     // first token of the next window
  double nll_sum = 0.0;      // negative log-likelihood of the tokens scored so far
};

// Replaces the file at path. False when it cannot be written whole.
bool WriteCheckpoint(const std::string& path, const PerplexityCheckpoint& checkpoint);

enum class CheckpointStatus {
  kLoaded,
  kCannotOpen,
  kNotJson,
  kParametersDiffer,  // text_data_num, max_length or stride missing or other than requested
  kMalformed,         // a position, count or sum missing, not a number of its kind, or negative
};
// Reads the checkpoint at path for a run with these parameters. Only kLoaded fills checkpoint;
// kMalformed sets why.
CheckpointStatus ReadCheckpoint(const std::string& path, const torv_ppl_params_s& params,
                                PerplexityCheckpoint& checkpoint, std::string& why);

// Writes the result of a run. False when the file cannot be created or written whole.
bool WriteResult(const std::string& path, const torv_ppl_params_s& params, double average_nll,
                 double perplexity);

}  // namespace torv::lm_model
