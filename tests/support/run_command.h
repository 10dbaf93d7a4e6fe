// Runs a shell command and collects what it writes to standard output, for tests that compare
// the engine with reference programs (Node, Python) or drive the command-line tools.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace torv::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command could not run or did not exit normally
  std::string out;
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Quotes text for a POSIX shell.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace torv::testing
