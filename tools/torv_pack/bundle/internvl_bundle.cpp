/*
 * Writes an InternVL bundle by handing three steps to PlanAndWriteBundle. MakePlan checks the
 * output directory, prepares the tokenizer, opens the language checkpoint with the tokenizer's id
 * count, checks these against each other and the options, and fills in the vision options and
 * configuration. WriteFiles writes every file below an AtomicDirectory and commits it. Summary
 * describes the plan as one line. The Plan carries everything between these steps.
 */
#include "bundle/internvl_bundle.h"

#include <filesystem>
#include <memory>

#include "atomic_directory.h"
#include "bundle/bundle_files.h"
#include "bundle/bundle_tokenizer.h"
#include "bundle/embedding_file.h"
#include "bundle/internvl_config.h"
#include "bundle/internvl_layout.h"
#include "bundle/tokenizer_source.h"
#include "output_path.h"
#include "targets/decoder_pack.h"
#include "targets/internvit_pack.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

// The configuration's llm_model_type, which the engine only shows, by the checkpoint's
// architecture; random weights make a Qwen-style network.
std::string LanguageFamily(const std::string& architecture) {
  // The names are matched exactly, and any architecture not in the table gives qwen2.
  const std::pair<const char*, const char*> families[] = {{"Qwen2ForCausalLM", "qwen2"},
                                                          {"LlamaForCausalLM", "llama"},
                                                          {"InternLM2ForCausalLM", "internlm2"},
                                                          {"llama2.c", "llama"}};
  for (const auto& [name, family] : families) {
    if (architecture == name) return family;
  }
  return "qwen2";
}

// Everything the bundle's files are made from, once it is known to fit together.
struct Plan {
  std::string directory;
  BundleTokenizer tokenizer;
  // The plan owns the checkpoint; WriteFiles and Summary both read from it.
  std::unique_ptr<DecoderCheckpoint> checkpoint;
  // This is a copy of the vision options whose output width Complete sets to the language model's
  // hidden size.
  InternVitPackOptions vision;
  InternVlConfig config;
};

// The language model against the tokenizer and the vision tower: its vocabulary must hold every
// id, its input width is the width of the vision rows, and its window holds a picture.
BundleStatus CheckTogether(const Options& o, const Plan& plan, std::string* error) {
  const DecoderShape& shape = plan.checkpoint->Shape();
  const BundleTokenizer& tokenizer = plan.tokenizer;
  // id_count is the largest id plus one, so ids 0 to 151645 give 151646, which fits 151646
  // vocabulary rows but not 151645.
  if (tokenizer.id_count > shape.vocab) {
    return Refuse("the tokenizer has ids up to " + std::to_string(tokenizer.id_count - 1) +
                      " (with the image tokens), but the language model has " +
                      std::to_string(shape.vocab) + " vocabulary rows",
                  error);
  }
  // An --llm-hidden of 0 counts as not given; Complete then takes the width from the model.
  if (o.vision.output != 0 && o.vision.output != shape.hidden) {
    return Refuse("--llm-hidden " + std::to_string(o.vision.output) +
                      " differs from the language model's hidden size " +
                      std::to_string(shape.hidden) + ": the vision rows are its input embeddings",
                  error);
  }
  // TypeRangeProblem reports as text, and any non-empty text is a refusal.
  const std::string range = TypeRangeProblem(o.pack, shape);
  if (!range.empty()) return Refuse(range, error);
  // The cache must hold more than the block: with a block of 259 tokens, --cache 259 is refused
  // and 260 passes.
  if (tokenizer.image_block_tokens >= o.pack.cache) {
    return Refuse("--cache " + std::to_string(o.pack.cache) +
                      " cannot hold a picture: its image block alone takes " +
                      std::to_string(tokenizer.image_block_tokens) + " tokens",
                  error);
  }
  return BundleStatus::kOk;
}

// The vision tower and the configuration, of the language model the plan holds.
BundleStatus Complete(const Options& o, Plan* plan, std::string* error) {
  const DecoderShape& shape = plan->checkpoint->Shape();
  plan->vision = o.vision;
  // This is set even when --llm-hidden was given, since the check above has already made the two
  // equal.
  plan->vision.output = shape.hidden;
  const BundleOptions& b = o.bundle;
  InternVlConfig& config = plan->config;
  config.workdir = b.workdir;
  // An empty --workdir becomes the bundle directory's absolute, lexically normalised path.
  if (config.workdir.empty()) {
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(plan->directory, failure);
    if (failure) {
      *error = "cannot make '" + plan->directory +
               "' absolute for the workdir: " + failure.message() + " (give --workdir)";
      // This is kFailed rather than kRefused, because the inputs fit but the path could not be
      // resolved.
      return BundleStatus::kFailed;
    }
    config.workdir = absolute.lexically_normal().string();
  }
  config.llm_model_type = LanguageFamily(shape.architecture);
  config.vlm_model_type = b.vlm_model_type;
  // The most the language model sees at once; a longer prompt would push its start out of the
  // window.
  config.text_encoder_max_token_size = o.pack.cache;
  config.vocab_size = shape.vocab;
  config.embed_dim = shape.hidden;
  config.vit_cores = b.vit_cores;
  config.prefill_cores = b.prefill_cores;
  config.decode_cores = b.decode_cores;
  return BundleStatus::kOk;
}

BundleStatus MakePlan(const Options& o, Plan* plan, std::string* error) {
  plan->directory = BundleDirectoryPath(o.output);
  // The output directory is checked against the bundle's entry names and the force flag before any
  // input is read.
  if (!torv_tools::CheckOutputDirectory(plan->directory, internvl::BundleEntries(), o.bundle.force,
                                        error)) {
    return BundleStatus::kRefused;
  }
  BundleStatus status =
      PrepareBundleTokenizer(BundleTokenizerDirectory(o), &plan->tokenizer, error);
  if (status != BundleStatus::kOk) return status;
  // The checkpoint is opened only after the tokenizer, because it takes the tokenizer's id_count.
  status = OpenBundleCheckpoint(o, plan->tokenizer.id_count, &plan->checkpoint, error);
  if (status != BundleStatus::kOk) return status;
  const BundleStatus together = CheckTogether(o, *plan, error);
  // Complete runs only when the parts fit together; otherwise CheckTogether's status is returned.
  return together == BundleStatus::kOk ? Complete(o, plan, error) : together;
}

BundleStatus WriteFiles(const Options& o, const Plan& plan, std::string* error) {
  // Every path below comes from this directory's PathOf rather than from plan.directory itself.
  const std::unique_ptr<torv_tools::AtomicDirectory> directory =
      torv_tools::AtomicDirectory::Create(plan.directory, o.bundle.force, error);
  if (directory == nullptr) return BundleStatus::kFailed;
  const std::string tokenizer = directory->PathOf(internvl::kTokenizerDir);
  // The tokenizer subdirectory must exist before its two files are written into it.
  if (!MakeBundleSubdirectory(tokenizer, error)) return BundleStatus::kFailed;
  const bool progress = !o.quiet;
  // The && chain stops at the first failed write, and Commit runs only when every write before it
  // succeeded.
  const bool written =
      WriteInternVitPack(plan.vision, o.seed, directory->PathOf(internvl::kVisionPack), progress,
                         error) &&
      WriteDecoderPack(*plan.checkpoint, o.pack, directory->PathOf(internvl::kLanguagePack),
                       progress, error) &&
      WriteEmbeddingFile(*plan.checkpoint, directory->PathOf(internvl::kEmbeddingFile), error) &&
      WriteTextFile(tokenizer + "/" + kTokenizerJson, plan.tokenizer.tokenizer_json, error) &&
      WriteTextFile(tokenizer + "/" + kTokenizerConfig, plan.tokenizer.tokenizer_config, error) &&
      WriteTextFile(directory->PathOf(internvl::kConfigFile), InternVlConfigText(plan.config),
                    error) &&
      directory->Commit(error);
  return written ? BundleStatus::kOk : BundleStatus::kFailed;
}

std::string Summary(const Plan& plan) {
  const DecoderShape& s = plan.checkpoint->Shape();
  const ImageTokenIds& ids = plan.tokenizer.ids;
  // Only the image tokens that were new to the tokenizer are named as added.
  const std::string added = TokenList(plan.tokenizer.added);
  return "wrote " + plan.directory + ": InternVL bundle of a " + s.architecture +
         " language model (hidden " + std::to_string(s.hidden) + ", " + std::to_string(s.layers) +
         " layers, " + std::to_string(s.vocab) +
         " vocabulary rows) and an internvit vision tower (width " +
         std::to_string(plan.vision.hidden) + ", " + std::to_string(plan.vision.layers) +
         " layers); image tokens " + std::to_string(ids.start) + ", " + std::to_string(ids.end) +
         ", " + std::to_string(ids.context) + (added.empty() ? "" : " (added " + added + ")") +
         "; configuration " + internvl::kConfigFile;
}

}  // namespace

BundleStatus WriteInternVlBundle(const Options& options, std::string* summary, std::string* error) {
  return PlanAndWriteBundle<Plan>(options, MakePlan, WriteFiles, Summary, summary, error);
}

}  // namespace torv::pack
