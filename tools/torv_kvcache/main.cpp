// torv-kvcache: writes the precomputed KV-cache file of a prompt prefix for a Qwen pack or the
// language pack of an InternVL bundle, whose configuration loads it at every reset
// (pre_cache_enable, pre_cache_file_path).
#include <cstdio>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "file_text.h"
#include "lm_model/internvl_model.h"
#include "lm_model/qwen_model.h"
#include "output_path.h"
#include "prefix_prompt.h"

namespace {

// Prints to standard output; -h and --help end the run with status 0 as soon as they are met.
void PrintUsage() {
  std::printf(
      "torv-kvcache: precomputes the KV cache of a prompt prefix for a Qwen pack.\n"
      "\n"
      "Usage:\n"
      "  torv-kvcache -m PACK -t TOKENIZER (--prefix TEXT | --prefix-file FILE) -o FILE\n"
      "  torv-kvcache --internvl CONFIG (--prefix TEXT | --prefix-file FILE) -o FILE\n"
      "\n"
      "  -m, --model PACK        model pack (zrm) with a prefill and a decode model\n"
      "  -t, --tokenizer DIR     the pack's tokenizer directory\n"
      "  --prefix TEXT           the prefix, exactly as prompts will begin\n"
      "  --prefix-file FILE      the prefix, read from a file\n"
      "  -o, --output FILE       the KV-cache file to write (through FILE.tmp, renamed\n"
      "                          onto FILE when it is whole)\n"
      "  --lm-flag               the pack has three cache tensors per layer\n"
      "  --internvl CONFIG       an InternVL bundle's configuration: its language pack,\n"
      "                          fed the prefix's rows of its CPU embedding table\n"
      "\n"
      "A prefix longer than one prefill chunk is kept in whole chunks: the file holds the\n"
      "first N tokens of the prefix, and the tool says N. Prompts must then begin with those\n"
      "tokens, which the engine skips. An InternVL prompt begins with its template's\n"
      "system part; with pre_cache_enable the picture follows the question, so the\n"
      "prefix can cover everything before the question.\n");
}

}  // namespace

int main(int argc, char** argv) {
  torv::lm_model::LmParams params;
  std::string prefix;
  std::string prefix_file;
  std::string output;
  std::string internvl_config;
  bool prefix_given = false;
  // Arguments are read in order, and each option with a value consumes the next argument.
  // --lm-flag is the only option without a value, so it is tested before has_value.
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
    } else if (arg == "--internvl") {
      internvl_config = argv[++i];
    } else if (arg == "-o" || arg == "--output") {
      output = argv[++i];
    } else if (arg == "--prefix") {
      prefix = argv[++i];
      prefix_given = true;
    } else if (arg == "--prefix-file") {
      // The file is read at once, so a later --prefix or --prefix-file replaces its text, while
      // prefix_file keeps the last file name for the output-path check.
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
  const bool internvl = !internvl_config.empty();
  // The configuration supplies the pack, the tokenizer and the cache layout, so giving any of them
  // as well is a usage error.
  if (internvl && (!params.zrm_path_.empty() || !params.tokenizer_path_.empty() ||
                   params.lm_flag_)) {
    std::fprintf(stderr,
                 "torv-kvcache: --internvl names the pack and tokenizer: --model, --tokenizer "
                 "and --lm-flag go without it\n");
    return 2;
  }
  // Usage errors exit with 2; failures while loading or running exit with 1.
  if ((!internvl && (params.zrm_path_.empty() || params.tokenizer_path_.empty())) ||
      output.empty() || !prefix_given) {
    std::fprintf(stderr,
                 "torv-kvcache: --model and --tokenizer (or --internvl), a prefix and --output "
                 "are needed\n");
    return 2;
  }
  torv::lm_model::MultiModelConfig config;
  if (internvl) {
    torv::lm_model::InternVlModel reader;
    if (reader.ParseConfig(internvl_config) != 0) {
      std::fprintf(stderr, "torv-kvcache: %s cannot be used (see the lines above)\n",
                   internvl_config.c_str());
      return 2;
    }
    config = reader.config();
    // The file being made starts from an empty cache, not from the one it may replace.
    config.pre_cache_enable = false;
    // The language pack's parameters replace params entirely, taken from the configuration read
    // above.
    params = torv::lm_model::InternVlModel::LanguageParams(config);
  }
  std::string error;
  // Checked against the pack, prefix file and configuration paths before anything is loaded.
  if (!torv_tools::CheckOutputPath(output, {params.zrm_path_, prefix_file, internvl_config},
                                   &error)) {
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
  // count is taken before the ids are moved into the prompt.
  const size_t count = tokens.size();
  const std::unique_ptr<torv_tools::PrefixPrompt> prompt =
      internvl ? torv_tools::PrefixPrompt::OfEmbeddings(model, config, std::move(tokens))
               : torv_tools::PrefixPrompt::OfIds(model, std::move(tokens));
  // An embedding-taking pack given without --internvl is a usage error (2); an InternVL embedding
  // failure is a run failure (1).
  if (prompt == nullptr) return internvl ? 1 : 2;
  torv::utils::InferParam param;
  param.backends = {torv::utils::kBackendDefault};
  // The prefill must take every prefix token in this session; fewer processed tokens than count
  // means the prefix did not fit.
  if (model.DoPrefillImpl(prompt->prompt(), param) == -1 ||
      model.token_processed_this_session() != static_cast<int32_t>(count)) {
    std::fprintf(stderr, "torv-kvcache: the prefix of %zu tokens does not fit the cache\n",
                 count);
    return 1;
  }
  const std::unique_ptr<torv_tools::AtomicFile> file =
      torv_tools::AtomicFile::Create(output, &error);
  if (file == nullptr) {
    std::fprintf(stderr, "torv-kvcache: %s\n", error.c_str());
    return 1;
  }
  // The cache goes to the temporary path, and only a successful save reaches Commit, which renames
  // it onto output.
  if (model.SaveKvCache(file->TemporaryPath(), static_cast<int32_t>(count)) != 0) {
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
  // Reports how many tokens the file serves. A prefix shorter than one chunk counts whole; a
  // longer one is cut to whole chunks. With chunk_size_ 128, 300 tokens give 256 and 100 give 100.
  const size_t kept =
      count < metadata.chunk_size_ ? count : count / metadata.chunk_size_ * metadata.chunk_size_;
  std::printf("%s: %zu of the prefix's %zu tokens\n", output.c_str(), kept, count);
  return 0;
}
