// Calls of the language-model reference (tests/reference/language_model_reference.py): the NumPy
// forward of a pack's prefill model over whole sequences, which the engine's decoder models are
// checked against.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/reference_files.h"
#include "support/run_command.h"

namespace torv::testing {

inline std::string JoinIds(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// The reference's JSON answer for one mode on the pack's "model_prefill"; null after a failure.
inline nlohmann::json RunReference(const std::string& mode, const std::string& pack,
                                   const std::string& arguments) {
  const CommandResult result = RunCommand(
      std::string(TORV_REFERENCE_PYTHON) + " " + ReferencePath("language_model_reference.py") +
      " " + mode + " " + pack + " --model model_prefill " + arguments);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  return result.exit_code == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
}

// Checks that every token of sequence from position `first` on is the reference's greedy choice
// after the tokens before it, within the numeric tolerance of the pack's types: a token whose
// logit is within tolerance of the largest is a tie that the engine may break either way.
inline void ExpectGreedyAlongSequence(const std::string& pack, const std::vector<int32_t>& sequence,
                                      size_t first, double tolerance, const std::string& what) {
  const nlohmann::json scores = RunReference("score", pack, "--ids " + JoinIds(sequence));
  ASSERT_TRUE(scores.is_object()) << what;
  for (size_t position = first; position < sequence.size(); ++position) {
    const size_t row = position - 1;
    const double best = scores["max"][row].get<double>();
    const double chosen = scores["next"][row].get<double>();
    EXPECT_LE(best - chosen, tolerance)
        << what << ": token " << sequence[position] << " at position " << position
        << " is not the greedy choice " << scores["argmax"][row].get<int32_t>();
  }
}

// The reference's perplexity of ids in windows of max_length every stride, from its own float
// logits and, with logits_dir, from the logits written there (see the script for the fields).
inline nlohmann::json ReferencePerplexity(const std::string& pack, const std::vector<int32_t>& ids,
                                          int max_length, int stride,
                                          const std::string& logits_dir = "") {
  std::string arguments = "--ids " + JoinIds(ids) + " --max-length " + std::to_string(max_length) +
                          " --stride " + std::to_string(stride);
  if (!logits_dir.empty()) arguments += " --logits " + ShellQuote(logits_dir);
  return RunReference("perplexity", pack, arguments);
}

}  // namespace torv::testing
