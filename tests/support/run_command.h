// Runs a shell command and collects what it writes to standard output, for tests that compare
// the engine with reference programs (Node, Python) or drive the command-line tools.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace torv::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command could not run or did not exit normally
  std::string out;
  long peak_kb = 0;  // RunInChild: the most memory the command held at once (resident KB)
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

// Runs a shell command as RunCommand does, in a child of its own whose peak memory is noted.
// With a file-size limit every file it writes is limited to that many bytes (RLIMIT_FSIZE) and
// SIGXFSZ is ignored: a write past the limit then fails with EFBIG, as a write to a full disk
// fails with ENOSPC, without filling a disk.
inline CommandResult RunInChild(const std::string& command,
                                uint64_t file_size_limit = RLIM_INFINITY) {
  CommandResult result;
  int out[2];
  if (pipe(out) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{file_size_limit, file_size_limit};
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (child < 0) {
    close(out[0]);
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  result.peak_kb = usage.ru_maxrss;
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
