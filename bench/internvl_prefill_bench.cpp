// The time an InternVL image question spends before the language model's prefill starts: the
// multimodal embedding's prefill (prompt, text rows, vision encoder, merge), next to its two
// halves run alone. The vision encoder runs on a worker thread while the request thread tokenizes
// and writes the text rows, so the prefill should take about the longer half, not their sum.
//
// Vision pack: torv-pack's default internvit shape with 896-wide rows (Qwen2-0.5B's hidden size),
// float32. Text: the byte-level tokenizer and table of the unit tests, 896 wide; InternVL2.5's
// system prompt makes some 550 tokens of it.
//
// The overlap can gain at most the text stage's time, and only when the encoder leaves a core
// free, as the accelerator does on the board: on the host, ZR_HOST_THREADS=1 keeps the encoder's
// kernels on one core.
//
// Usage: [ZR_HOST_THREADS=1] bench_internvl_prefill [--repeats N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lm_model/internvl_model/embeddings_tensor.h"
#include "mlog/mlog.h"
#include "support/image_reference.h"
#include "support/run_command.h"
#include "torv_components/multimodal_embedding.h"
#include "unit/torv_components/multimodal_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kWidth = 896;

// Median milliseconds of each run, the runs interleaved so that the machine's drift touches all
// alike; one warm-up round first. Empty when a run fails.
std::vector<double> InterleavedMedians(int repeats, const std::vector<std::function<bool()>>& runs) {
  std::vector<std::vector<double>> times(runs.size());
  for (int round = -1; round < repeats; ++round) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto start = Clock::now();
      if (!runs[r]()) return {};
      if (round >= 0) {
        times[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  }
  std::vector<double> medians;
  for (auto& run : times) {
    std::sort(run.begin(), run.end());
    medians.push_back(run[run.size() / 2]);
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  // The small parts first: the vision pack and the table then replace theirs.
  torv::testing::TempDir dir;
  torv::lm_model::MultiModelConfig config = torv::testing::WriteSmallParts(dir);
  torv::testing::WriteTable(dir.Path("table.bin"), torv::testing::kSmallVocab, kWidth);
  const torv::testing::CommandResult pack = torv::testing::RunCommand(
      std::string(TORV_PACK_TOOL) + " --quiet --kind internvit --random --llm-hidden " +
      std::to_string(kWidth) + " --output " + dir.Path("vision.zrm") + " 2>&1");
  if (pack.exit_code != 0) {
    std::fprintf(stderr, "torv-pack failed: %s\n", pack.out.c_str());
    return 1;
  }
  config.embed_dim = kWidth;
  // Only errors: the text stage alone warns that it has no picture at every run.
  morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelError);
  torv::torv_components::MultiModalEmbedding embedding;
  if (embedding.Init(config) != 0) return 1;

  torv::lm_model::VlmInput input;
  input.image_ = torv::testing::PhotoLikePicture(448, 448, 1);
  input.prompt_ = "Describe the picture in detail.";
  torv::utils::InferParam param;
  param.backends = {torv::utils::kBackendDefault};
  // The text stage alone: the same template and as many rows, the placeholders in the question.
  torv::lm_model::VlmInput text_only;
  text_only.prompt_ = input.prompt_;
  for (int i = 0; i < torv::torv_components::kImageContextTokens; ++i) {
    text_only.prompt_ += "<IMG_CONTEXT>";
  }

  const std::vector<double> medians = InterleavedMedians(
      repeats,
      {[&] { return embedding.ProcessImage(input.image_, param) == 0; },
       [&] {
         torv::lm_model::EmbeddingsTensor rows(7);
         return embedding.Process(text_only, rows.tensor(), param) == 0;
       },
       [&] {
         torv::lm_model::EmbeddingsTensor rows(7);
         return embedding.Process(input, rows.tensor(), param) == 0;
       }});
  if (medians.empty()) {
    std::fprintf(stderr, "internvl prefill bench: a run failed\n");
    return 1;
  }
  const double vision = medians[0];
  const double text = medians[1];
  const double prefill = medians[2];
  std::printf(
      "internvl prefill bench (median of %d): vision stage alone %.2f ms, text rows alone %.2f "
      "ms (serial sum %.2f ms); time before the language prefill (prefill embeddings) %.2f ms, "
      "%.2f ms saved by the overlap\n",
      repeats, vision, text, vision + text, prefill, vision + text - prefill);
  return 0;
}
