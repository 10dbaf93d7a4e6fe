/*
 * Shared bundle steps: it normalises the bundle directory path and picks the tokenizer directory.
 * It opens the language-model checkpoint, sizing a random model's vocabulary from the tokenizer's
 * id count. It also creates subdirectories and writes whole text files.
 */
#include "bundle/bundle_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sources/open_checkpoint.h"
#include "targets/weight_plan.h"

namespace torv::pack {

std::string BundleDirectoryPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string BundleTokenizerDirectory(const Options& options) {
  return options.bundle.tokenizer.empty() ? options.input : options.bundle.tokenizer;
}

BundleStatus OpenBundleCheckpoint(const Options& options, int64_t id_count,
                                  std::unique_ptr<DecoderCheckpoint>* checkpoint,
                                  std::string* error) {
  DecoderShape random_shape = options.random_shape;
  // Only a random source that takes its vocabulary from the tokenizer is resized. The shape is
  // checked before opening, so a bad shape gives kRefused rather than kFailed.
  if (options.source == Source::kRandom && options.bundle.vocab_from_tokenizer) {
    random_shape.vocab = id_count;
    const std::string problem = CheckShape(random_shape);
    if (!problem.empty()) return Refuse("--random with the tokenizer's ids: " + problem, error);
  }
  *checkpoint = OpenCheckpoint(options.source, options.input, random_shape, options.seed, error);
  return *checkpoint == nullptr ? BundleStatus::kFailed : BundleStatus::kOk;
}

std::string TokenList(const std::vector<std::string>& tokens) {
  std::string list;
  // Spaces go only between tokens: '<a>' and '<b>' give '<a> <b>', and an empty list gives an
  // empty string.
  for (const std::string& token : tokens) list += (list.empty() ? "" : " ") + token;
  return list;
}

bool MakeBundleSubdirectory(const std::string& path, std::string* error) {
  // The requested mode 0777 is reduced by the process umask, and an existing path fails with
  // EEXIST.
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  *error = "cannot create '" + path + "': " + std::strerror(errno);
  return false;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        // The whole text goes to the sink in a single call, and the sink's result is the writer's
        // result.
        return sink(reinterpret_cast<const uint8_t*>(text.data()), text.size(), failure);
      },
      error);
}

}  // namespace torv::pack
