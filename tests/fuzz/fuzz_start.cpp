// The libFuzzer start-up of the targets that list this file: logging silenced before the first
// input (every refused input logs a line; the fuzzer's own output is what matters here).
#include <mlog/mlog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelOff);
  return 0;
}
