/*
 * Assembles an omni bundle in two phases. MakePlan first checks the output directory, prepares the
 * tokenizer, opens the text checkpoint and checks them against the engine's fixed rotary shape,
 * all before anything is written. WriteFiles then writes the encoder packs, the text pack, the
 * embedding table, the mel and rotary tables and the tokenizer files into an AtomicDirectory, and
 * commits it only after every write succeeds. The Plan carries the directory path, the tokenizer
 * and the checkpoint from MakePlan to WriteFiles and Summary.
 */
#include "bundle/omni_bundle.h"

#include <cstdio>
#include <memory>

#include "atomic_directory.h"
#include "bundle/bundle_files.h"
#include "bundle/embedding_file.h"
#include "bundle/mel_filters.h"
#include "bundle/omni_layout.h"
#include "bundle/omni_tokenizer.h"
#include "bundle/rotary_tables.h"
#include "bundle/tokenizer_source.h"
#include "output_path.h"
#include "targets/decoder_pack.h"
#include "targets/omni_audio_pack.h"
#include "targets/omni_vision_pack.h"

namespace torv::pack {
namespace {

// Everything the bundle's files are made from, once it is known to fit together.
struct Plan {
  std::string directory;
  OmniTokenizer tokenizer;
  // Owned by the plan; WriteFiles and Summary both read its shape through it.
  std::unique_ptr<DecoderCheckpoint> checkpoint;
};

// The text model against the tokenizer and the tables the engine reads: its vocabulary holds
// every id, its heads are as wide as the rotary rows, and no position it reaches lies beyond
// the tables.
BundleStatus CheckTogether(const Options& o, const Plan& plan, std::string* error) {
  const DecoderShape& shape = plan.checkpoint->Shape();
  // id_count is the largest id plus one, so it may equal vocab but not exceed it. For example, ids
  // up to 151656 need at least 151657 rows.
  if (plan.tokenizer.id_count > shape.vocab) {
    return Refuse("the tokenizer has ids up to " + std::to_string(plan.tokenizer.id_count - 1) +
                      " (with the ids the omni model inserts), but the text model has " +
                      std::to_string(shape.vocab) + " vocabulary rows",
                  error);
  }
  // The engine's rotary tables and sections have a fixed width, so the head size must match it
  // exactly.
  if (shape.head_dim != omni::kRotaryWidth) {
    return Refuse("the text model's head size is " + std::to_string(shape.head_dim) +
                      ", but the omni model's rotary rows and sections are " +
                      std::to_string(omni::kRotaryWidth) + " wide",
                  error);
  }
  // A cache of 2048 positions passes, while 2049 would read a row the tables do not have.
  if (o.pack.cache > omni::kRotaryRows) {
    return Refuse("--cache " + std::to_string(o.pack.cache) + " reaches beyond the " +
                      std::to_string(omni::kRotaryRows) +
                      " positions of the rotary tables the omni model reads",
                  error);
  }
  return BundleStatus::kOk;
}

BundleStatus MakePlan(const Options& o, Plan* plan, std::string* error) {
  plan->directory = BundleDirectoryPath(o.output);
  // Only the names in BundleEntries are what --force may replace in an existing directory.
  if (!torv_tools::CheckOutputDirectory(plan->directory, omni::BundleEntries(), o.bundle.force,
                                        error)) {
    return BundleStatus::kRefused;
  }
  // The tokenizer comes first because the checkpoint is opened with its id count.
  BundleStatus status = PrepareOmniTokenizer(BundleTokenizerDirectory(o), &plan->tokenizer, error);
  if (status != BundleStatus::kOk) return status;
  status = OpenBundleCheckpoint(o, plan->tokenizer.id_count, &plan->checkpoint, error);
  if (status != BundleStatus::kOk) return status;
  // Any mismatch found here ends the plan with a refusal, while nothing has been written yet.
  return CheckTogether(o, *plan, error);
}

// The audio front end's filter bank and the text model's rotary tables, as the engine reads them.
bool WriteTables(const Plan& plan, const std::string& resources, std::string* error) {
  const RotaryShape rotary = {omni::kRotaryAxes, omni::kRotaryRows, omni::kRotaryWidth};
  // The tables use the checkpoint's own rotary base, so they agree with the text pack written from
  // the same checkpoint.
  const double base = plan.checkpoint->Shape().rope_theta;
  // The && chain stops at the first failure. The cosine table is made with sine false and the sine
  // table with sine true.
  return WriteTextFile(
             resources + "/" + omni::kMelFilters,
             MelFilterText(SlaneyMelFilterBank(omni::kMelBins, omni::kFftSize, omni::kSampleRate),
                           omni::kFftSize / 2 + 1),
             error) &&
         WriteRotaryTable(RotaryTable(rotary, base, false), resources + "/" + omni::kRotaryCos,
                          error) &&
         WriteRotaryTable(RotaryTable(rotary, base, true), resources + "/" + omni::kRotarySin,
                          error);
}

BundleStatus WriteFiles(const Options& o, const Plan& plan, std::string* error) {
  const std::unique_ptr<torv_tools::AtomicDirectory> directory =
      torv_tools::AtomicDirectory::Create(plan.directory, o.bundle.force, error);
  // Without a directory, the bundle fails before any file is written.
  if (directory == nullptr) return BundleStatus::kFailed;
  const std::string resources = directory->PathOf(omni::kResourceDir);
  // The encoders' rows are scattered into the text model's embeddings: their width is its.
  OmniVisionPackOptions vision = o.omni_vision;
  OmniAudioPackOptions audio = o.omni_audio;
  // These assignments override whatever output width the options gave the encoders.
  vision.output = audio.output = plan.checkpoint->Shape().hidden;
  // The resources subdirectory is made before the tables and tokenizer files go into it. Commit
  // runs only when every earlier write has returned true.
  const bool written =
      MakeBundleSubdirectory(resources, error) &&
      WriteOmniVisionPack(vision, o.seed, directory->PathOf(omni::kVisionPack), !o.quiet, error) &&
      WriteOmniAudioPack(audio, o.seed, directory->PathOf(omni::kAudioPack), !o.quiet, error) &&
      WriteDecoderPack(*plan.checkpoint, o.pack, directory->PathOf(omni::kTextPack), !o.quiet,
                       error) &&
      WriteEmbeddingFile(*plan.checkpoint, directory->PathOf(omni::kEmbeddingFile), error) &&
      WriteTables(plan, resources, error) &&
      WriteTextFile(resources + "/" + kTokenizerJson, plan.tokenizer.tokenizer_json, error) &&
      WriteTextFile(resources + "/" + kTokenizerConfig, plan.tokenizer.tokenizer_config, error) &&
      directory->Commit(error);
  return written ? BundleStatus::kOk : BundleStatus::kFailed;
}

std::string Summary(const Plan& plan) {
  const DecoderShape& s = plan.checkpoint->Shape();
  char base[32];
  // %g keeps the base short: for example, 1000000 prints as 1e+06.
  std::snprintf(base, sizeof(base), "%g", s.rope_theta);
  const std::string added = TokenList(plan.tokenizer.added);
  // The "added" clause appears only when TokenList returns a non-empty string.
  return "wrote " + plan.directory + ": omni bundle of a " + s.architecture +
         " text model (hidden " + std::to_string(s.hidden) + ", " + std::to_string(s.layers) +
         " layers, " + std::to_string(s.vocab) + " vocabulary rows, rotary base " + base + ")" +
         (added.empty() ? "" : "; added " + added) + "; omni_vision and omni_audio encoders";
}

}  // namespace

BundleStatus WriteOmniBundle(const Options& options, std::string* summary, std::string* error) {
  // Hands MakePlan, WriteFiles and Summary, with Plan as the state between them, to
  // PlanAndWriteBundle.
  return PlanAndWriteBundle<Plan>(options, MakePlan, WriteFiles, Summary, summary, error);
}

}  // namespace torv::pack
