// libFuzzer target for resuming a perplexity run: every input is the checkpoint file
// "ppl_ckpt.json" of a run over ten ids in windows of 4 every 2, resumed with a model that fills
// the logits of its windows. Whatever the bytes, the run must refuse them, or score windows that
// lie within the text and fit the logits buffer, without a crash or a sanitizer report.
//
// Like every run, it reads and writes its checkpoint in the working directory, and it writes its
// result there as perplexity_resume_fuzz.ppl.json. (Changing directory would move the fuzzer's own
// relative corpus and artifact paths.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <mlog/mlog.h>

#include "lm_model/perplexity/perplexity_run.h"
#include "utils/log.h"

namespace {

using torv::lm_model::PerplexityRun;
using torv::lm_model::PerplexityWindows;

constexpr int32_t kIds = 10;
constexpr int64_t kCache = 16;
constexpr int64_t kChunk = 4;
constexpr int64_t kVocab = 8;

void Check(bool condition) {
  if (!condition) abort();
}

// A model whose logits are a ramp shifted by each token's id, laid out like a sliding model's:
// the window's tokens in the last rows of its whole chunks.
class RampWindows final : public PerplexityWindows {
 public:
  int32_t Run(const std::vector<int32_t>& window,
              std::vector<std::vector<double>>& logits) override {
    Check(!window.empty() && window.size() <= 4);
    const size_t first = FirstRow(window.size());
    Check(first + window.size() <= logits.size());
    for (size_t k = 0; k < window.size(); ++k) {
      Check(window[k] >= 0 && window[k] < kVocab);
      for (size_t j = 0; j < logits[first + k].size(); ++j) {
        logits[first + k][j] = static_cast<double>((window[k] + j) % kVocab) * 0.25;
      }
    }
    return 0;
  }
  size_t FirstRow(size_t length) const override {
    const auto chunk = static_cast<size_t>(kChunk);
    return (length + chunk - 1) / chunk * chunk - length;
  }
  void Reset() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelOff);
  // The run shows its progress on standard output, the fuzzer reports on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream checkpoint(torv::lm_model::kCheckpointFile, std::ios::binary | std::ios::trunc);
    checkpoint.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  torv_ppl_params_s params{};
  params.resume = true;
  params.max_length = 4;
  params.stride = 2;
  params.ppl_testcase = "perplexity_resume_fuzz";
  params.zrm_path = "fuzz.zrm";
  static const TorvLogTag kTag("PerplexityResumeFuzz");
  PerplexityRun run(params, kTag, {}, kCache, kChunk, kVocab);
  if (run.Start() != 0) return 0;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < kIds; ++i) ids.push_back((i * 3) % kVocab);
  RampWindows windows;
  const int32_t rc = run.Run(ids, windows);
  Check(rc == 0 || rc == -1);
  return 0;
}
