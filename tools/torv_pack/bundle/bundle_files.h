// The steps every bundle takes: where its directory and tokenizer are, its language model's
// checkpoint, and its small files written whole or not at all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_status.h"
#include "options.h"
#include "sources/checkpoint.h"

namespace torv::pack {

// The directory without trailing slashes, so that the temporary directory lies beside it.
std::string BundleDirectoryPath(std::string path);

// The tokenizer directory: --tokenizer, or the --hf directory.
std::string BundleTokenizerDirectory(const Options& options);

// Opens the language model of the options' source into *checkpoint. --random without --vocab
// takes id_count rows, the tokenizer's ids: kRefused when that shape is refused, kFailed when the
// source cannot be opened, with *error naming why.
BundleStatus OpenBundleCheckpoint(const Options& options, int64_t id_count,
                                  std::unique_ptr<DecoderCheckpoint>* checkpoint,
                                  std::string* error);

// A bundle's road: every check into a plan, then the files written from it (nothing when a check
// refuses), then the summary of what was written. make, write and summarise are the bundle's.
template <typename Plan, typename Make, typename Write, typename Summarise>
BundleStatus PlanAndWriteBundle(const Options& options, Make make, Write write, Summarise summarise,
                                std::string* summary, std::string* error) {
  Plan plan;
  BundleStatus status = make(options, &plan, error);
  if (status == BundleStatus::kOk) status = write(options, plan, error);
  if (status == BundleStatus::kOk) *summary = summarise(plan);
  return status;
}

// The tokens a bundle added to its tokenizer, for its summary: separated by spaces.
std::string TokenList(const std::vector<std::string>& tokens);

// Makes the directory path (in a bundle's temporary directory); false with *error naming it and
// the reason.
bool MakeBundleSubdirectory(const std::string& path, std::string* error);

// Writes text to path through PATH.tmp (tools/common/atomic_file.h); false with *error naming
// what failed.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace torv::pack
