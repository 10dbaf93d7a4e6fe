// torv-kvcache: writes the precomputed KV-cache file of a prompt prefix for a Qwen pack, which
// the InternVL configuration loads at every reset (pre_cache_enable, pre_cache_file_path).
#include <cstdio>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "file_text.h"
#include "lm_model/qwen_model.h"
#include "output_path.h"

namespace {

void PrintUsage() {
  std::printf(
      "torv-kvcache: precomputes the KV cache of a prompt prefix for a Qwen pack.\n"
      "\n"
      "Usage:\n"
      "  torv-kvcache -m PACK -t TOKENIZER (--prefix TEXT | --prefix-file FILE) -o FILE\n"
      "\n"
      "  -m, --model PACK        model pack (zrm) with a prefill and a decode model\n"
      "  -t, --tokenizer DIR     the pack's tokenizer directory\n"
      "  --prefix TEXT           the prefix, exactly as prompts will begin\n"
      "  --prefix-file FILE      the prefix, read from a file\n"
      "  -o, --output FILE       the KV-cache file to write (through FILE.tmp, renamed\n"
      "                          onto FILE when it is whole)\n"
      "  --lm-flag               the pack has three cache tensors per layer\n"
      "\n"
      "A prefix longer than one prefill chunk is kept in whole chunks: the file holds the\n"
      "first N tokens of the prefix, and the tool says N. Prompts must then begin with those\n"
      "tokens, which the engine skips.\n");
}

}  // namespace

int main(int argc, char** argv) {
  torv::lm_model::LmParams params;
  std::string prefix;
  std::string prefix_file;
  std::string output;
  bool prefix_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      PrintUsage();
      return 0;
    } else if (arg == "--lm-flag") {
      params.lm_flag_ = true;
    } else if (!has_value) {
      std::fprintf(stderr, "torv-kvcache: %s needs a value (see --help)\n", arg.c_str());
      return 2;
    } else if (arg == "-m" || arg == "--model") {
      params.zrm_path_ = argv[++i];
    } else if (arg == "-t" || arg == "--tokenizer") {
      params.tokenizer_path_ = argv[++i];
    } else if (arg == "-o" || arg == "--output") {
      output = argv[++i];
    } else if (arg == "--prefix") {
      prefix = argv[++i];
      prefix_given = true;
    } else if (arg == "--prefix-file") {
      prefix_file = argv[++i];
      std::string error;
      if (!torv_tools::ReadFile(prefix_file, prefix, error)) {
        std::fprintf(stderr, "torv-kvcache: %s\n", error.c_str());
        return 2;
      }
      prefix_given = true;
    } else {
      std::fprintf(stderr, "torv-kvcache: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (params.zrm_path_.empty() || params.tokenizer_path_.empty() || output.empty() ||
      !prefix_given) {
    std::fprintf(stderr, "torv-kvcache: --model, --tokenizer, a prefix and --output are needed\n");
    return 2;
  }
  std::string error;
  if (!torv_tools::CheckOutputPath(output, {params.zrm_path_, prefix_file}, &error)) {
    std::fprintf(stderr, "torv-kvcache: %s\n", error.c_str());
    return 2;
  }

  torv::lm_model::QwenModel model;
  if (model.Init(params) != 0) {
    std::fprintf(stderr, "torv-kvcache: the pack could not be loaded (see the lines above)\n");
    return 1;
  }
  std::vector<int32_t> tokens;
  if (model.tokenizer()->Encode(prefix, tokens) != 0) {
    std::fprintf(stderr, "torv-kvcache: the prefix cannot be encoded (see the line above)\n");
    return 1;
  }
  if (tokens.empty()) {
    std::fprintf(stderr, "torv-kvcache: the prefix has no tokens\n");
    return 1;
  }
  torv::utils::InferParam param;
  param.backends = {torv::utils::kBackendDefault};
  if (model.DoPrefillImpl(tokens, param) == -1 ||
      model.token_processed_this_session() != static_cast<int32_t>(tokens.size())) {
    std::fprintf(stderr, "torv-kvcache: the prefix of %zu tokens does not fit the cache\n",
                 tokens.size());
    return 1;
  }
  const std::unique_ptr<torv_tools::AtomicFile> file =
      torv_tools::AtomicFile::Create(output, &error);
  if (file == nullptr) {
    std::fprintf(stderr, "torv-kvcache: %s\n", error.c_str());
    return 1;
  }
  if (model.SaveKvCache(file->TemporaryPath(), static_cast<int32_t>(tokens.size())) != 0) {
    std::fprintf(stderr, "torv-kvcache: %s was not written (see the lines above)\n",
                 output.c_str());
    return 1;
  }
  if (!file->Commit(&error)) {
    std::fprintf(stderr, "torv-kvcache: %s\n", error.c_str());
    return 1;
  }
  torv::lm_model::Metadata metadata;
  model.GetMetaData(metadata);
  const size_t kept = tokens.size() < metadata.chunk_size_
                          ? tokens.size()
                          : tokens.size() / metadata.chunk_size_ * metadata.chunk_size_;
  std::printf("%s: %zu of the prefix's %zu tokens\n", output.c_str(), kept, tokens.size());
  return 0;
}
