// The JavaScript tokenizer library (transformers.js's tokenizers, run by Node through
// tests/reference/tokenizer_oracle.mjs) as an oracle: its ids and decoded text for a corpus file on
// a tokenizer directory. The build names the Node executable (TORV_NODE_EXECUTABLE).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

struct LibraryResult {
  std::vector<int32_t> ids;
  std::string decoded;
};

// The library's ids and decoded text for each entry of the corpus file (see LoadCorpus); empty
// after a failure, which fails the test.
inline std::vector<LibraryResult> LibraryResults(const std::filesystem::path& tokenizer_dir,
                                                 const std::filesystem::path& corpus_file) {
  std::vector<LibraryResult> results;
  EXPECT_STRNE(TORV_NODE_EXECUTABLE, "") << "node was not found: run scripts/setup.sh";
  const std::string command = ShellQuote(TORV_NODE_EXECUTABLE) + " " +
                              ShellQuote((ReferenceDir() / "tokenizer_oracle.mjs").string()) +
                              " corpus " + ShellQuote(tokenizer_dir.string()) + " " +
                              ShellQuote(corpus_file.string());
  const CommandResult result = RunCommand(command);
  EXPECT_EQ(result.exit_code, 0) << command;
  if (result.exit_code != 0) return results;
  for (const auto& item : nlohmann::json::parse(result.out)) {
    results.push_back(
        {item.at("ids").get<std::vector<int32_t>>(), item.at("decoded").get<std::string>()});
  }
  return results;
}

}  // namespace torv::testing
