// Runs the training road's Python scripts (training/) in Debian's interpreter for the tests, and
// reads what they write.
#pragma once

#include <filesystem>
#include <string>

#include "support/run_command.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

inline std::filesystem::path TrainingDir() { return TORV_TRAINING_DIR; }

// Runs training/<script> with the arguments (already quoted); its output, standard error
// included, for the failure message.
inline CommandResult RunTrainingScript(const std::string& script, const std::string& arguments) {
  return RunCommand("PYTHONDONTWRITEBYTECODE=1 " + ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                    ShellQuote((TrainingDir() / script).string()) + " " + arguments + " 2>&1");
}

}  // namespace torv::testing
