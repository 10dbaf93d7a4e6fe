// Tokenizer speed: loads the Qwen3 tokenizer.json (11 MB), encodes a 1 MB mixed corpus and
// decodes the ids back, then runs the JavaScript tokenizer library on the same corpus in the
// same run and prints both figures side by side, with the targets (load under 300 ms, encoding
// at least 5 times the library's speed) and whether the two produced the same ids.
//
//   bench_tokenizer [tokenizer-dir]   (default: the Qwen3 files installed by setup.sh)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"
#include "torv_components/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using torv::torv_components::Tokenizer;

constexpr size_t kCorpusBytes = size_t{1} << 20;
constexpr double kLoadBoundMs = 300.0;
constexpr double kTargetRatio = 5.0;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time this process has used: unlike wall time, it does not grow when other work
// shares the machine.
double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A deterministic mix of the oracle corpus (prose, Chinese, Japanese, code, numbers, emoji,
// whitespace, special tokens) with made-up identifiers and numbers between the passages, so
// that the piece cache meets new words all along as it does in real text.
std::string MakeCorpus() {
  std::vector<std::string> passages;
  for (const auto& entry : torv::testing::LoadCorpus()) {
    if (!entry.bytes.empty() && entry.name.rfind("invalid", 0) != 0)
      passages.push_back(entry.bytes);
  }
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  std::string corpus;
  while (corpus.size() < kCorpusBytes) {
    corpus += passages[next() % passages.size()];
    corpus += ' ';
    const uint32_t length = 3 + next() % 9;
    for (uint32_t i = 0; i < length; ++i) corpus += static_cast<char>('a' + next() % 26);
    corpus += '_' + std::to_string(next() % 100000) + (next() % 4 == 0 ? "\n" : " ");
  }
  return corpus;
}

struct Figures {
  double load_ms = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  size_t tokens = 0;
};

void PrintRow(const char* who, const Figures& f, double bytes) {
  std::printf("%-12s %9.1f %12.2f %14.0f %12.2f\n", who, f.load_ms, bytes / 1e3 / f.encode_ms,
              f.tokens / (f.encode_ms / 1e3), bytes / 1e3 / f.decode_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : torv::testing::NpmTokenizerDir("qwen3");
  if (const std::string missing = torv::testing::MissingAsset(dir / "tokenizer.json");
      !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  if (std::string(TORV_NODE_EXECUTABLE).empty()) {
    std::fprintf(stderr, "node was not found: run scripts/setup.sh\n");
    return 1;
  }
  const std::string corpus = MakeCorpus();
  const double bytes = static_cast<double>(corpus.size());

  Figures ours;
  auto start = Clock::now();
  const double cpu_start = CpuMs();
  const auto tokenizer = Tokenizer::Create(dir.string());
  ours.load_ms = MsSince(start);
  const double load_cpu_ms = CpuMs() - cpu_start;
  if (!tokenizer) {
    std::fprintf(stderr, "cannot load the tokenizer in %s\n", dir.c_str());
    return 1;
  }
  start = Clock::now();
  const std::vector<int32_t> ids = tokenizer->Encode(corpus);
  ours.encode_ms = MsSince(start);
  ours.tokens = ids.size();
  start = Clock::now();
  const std::string decoded = tokenizer->Decode(ids);
  ours.decode_ms = MsSince(start);

  torv::testing::TempDir scratch;
  const auto corpus_file = scratch.Write("corpus.txt", corpus);
  const auto reference_file = scratch.path() / "reference.json";
  using torv::testing::ShellQuote;
  const auto result = torv::testing::RunCommand(
      ShellQuote(TORV_NODE_EXECUTABLE) + " " +
      ShellQuote((torv::testing::ReferenceDir() / "tokenizer_oracle.mjs").string()) + " bench " +
      ShellQuote(dir.string()) + " " + ShellQuote(corpus_file.string()) + " " +
      ShellQuote(reference_file.string()));
  if (result.exit_code != 0) {
    std::fprintf(stderr, "the JavaScript reference failed\n");
    return 1;
  }
  const auto js = nlohmann::json::parse(result.out);
  Figures reference{js.at("load_ms").get<double>(), js.at("encode_ms").get<double>(),
                    js.at("decode_ms").get<double>(), js.at("tokens").get<size_t>()};
  const auto reference_out = nlohmann::json::parse(torv::testing::ReadFileBytes(reference_file));
  const bool same_ids = reference_out.at("ids").get<std::vector<int32_t>>() == ids;
  const bool same_text = reference_out.at("decoded").get<std::string>() == decoded;

  std::printf("tokenizer: %s\ncorpus: %.0f bytes, %zu tokens\n\n", dir.c_str(), bytes, ours.tokens);
  std::printf("%-12s %9s %12s %14s %12s\n", "", "load ms", "encode MB/s", "encode tok/s",
              "decode MB/s");
  PrintRow("torv", ours, bytes);
  PrintRow("JavaScript", reference, bytes);
  const double ratio = reference.encode_ms / ours.encode_ms;
  std::printf("\nload: %.1f ms wall, %.1f ms processor (bound %.0f ms) %s\n", ours.load_ms,
              load_cpu_ms, kLoadBoundMs, ours.load_ms < kLoadBoundMs ? "ok" : "OVER");
  std::printf("encode: %.1fx the JavaScript library (target %.0fx) %s\n", ratio, kTargetRatio,
              ratio >= kTargetRatio ? "ok" : "UNDER");
  std::printf("same ids as the JavaScript library: %s; same decoded text: %s\n",
              same_ids ? "yes" : "NO", same_text ? "yes" : "NO");
  return 0;
}
