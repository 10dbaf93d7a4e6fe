// The libFuzzer start-up of the targets whose readers take a directory of files: logging silenced
// (every refused input logs a line; the fuzzer's own output is what matters here) and the scratch
// directory made before the first input.
#include <mlog/mlog.h>

#include "scratch_directory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelOff);
  torv::fuzz::MakeScratchDirectory();
  return 0;
}
