// torv-pack: model packs for the host runtime and the engine, from Hugging Face checkpoints,
// llama2.c checkpoints or random weights, and the InternVL and omni bundles of packs with the
// files the engine's models read. See --help.
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bundle/internvl_bundle.h"
#include "bundle/omni_bundle.h"
#include "options.h"
#include "output_path.h"
#include "sources/hf_checkpoint.h"
#include "sources/open_checkpoint.h"
#include "targets/decoder_pack.h"
#include "targets/internvit_pack.h"
#include "targets/omni_audio_pack.h"
#include "targets/omni_vision_pack.h"

namespace {

// The vision encoder of random weights, once the command line and the output path are accepted.
int WriteVisionPack(const torv::pack::Options& options) {
  using namespace torv::pack;
  const InternVitPackOptions& v = options.vision;
  std::string error;
  // A failed write prints its reason and exits with 1.
  if (!WriteInternVitPack(v, options.seed, options.output, !options.quiet, &error)) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    return 1;
  }
  // Like every message, the summary goes to stderr; only the help text goes to stdout.
  std::fprintf(stderr,
               "torv-pack: wrote %s: internvit, %lld layers of width %lld, a tile of %lld pixels "
               "in patches of %lld, %lld rows of %lld, model %s\n",
               options.output.c_str(), static_cast<long long>(v.layers),
               static_cast<long long>(v.hidden), static_cast<long long>(v.image_size),
               static_cast<long long>(v.patch), static_cast<long long>(InternVitRows(v)),
               static_cast<long long>(v.output), v.name.c_str());
  return 0;
}

// An omni encoder of random weights: write(error) writes it, summary describes it.
int WriteOmniEncoder(const torv::pack::Options& options,
                     const std::function<bool(std::string*)>& write, const std::string& summary) {
  std::string error;
  // write is called once, and a false result exits with 1 and its error.
  if (!write(&error)) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "torv-pack: wrote %s: %s\n", options.output.c_str(), summary.c_str());
  return 0;
}

int WriteOmniVisionTarget(const torv::pack::Options& options) {
  using namespace torv::pack;
  const OmniVisionPackOptions& v = options.omni_vision;
  // The summary string is built before WriteOmniEncoder runs, so it is the same whether the write
  // succeeds or fails.
  return WriteOmniEncoder(
      options,
      [&](std::string* error) {
        return torv::pack::WriteOmniVisionPack(v, options.seed, options.output, !options.quiet,
                                               error);
      },
      "omni_vision, " + std::to_string(v.layers) + " layers of width " + std::to_string(v.hidden) +
          ", " + std::to_string(OmniVisionPatches(v)) + " patches of " + std::to_string(v.patch) +
          " pixels, " + std::to_string(OmniVisionRows(v)) + " rows of " + std::to_string(v.output) +
          ", model " + v.name);
}

int WriteOmniAudioTarget(const torv::pack::Options& options) {
  using namespace torv::pack;
  const OmniAudioPackOptions& a = options.omni_audio;
  return WriteOmniEncoder(
      options,
      [&](std::string* error) {
        return torv::pack::WriteOmniAudioPack(a, options.seed, options.output, !options.quiet,
                                              error);
      },
      "omni_audio, " + std::to_string(a.layers) + " layers of width " + std::to_string(a.hidden) +
          ", chunks of " + std::to_string(a.mel_bins) + " x " + std::to_string(a.frames) +
          " features, " + std::to_string(OmniAudioRows(a)) + " rows of " +
          std::to_string(a.output) + ", model " + a.name);
}

// A bundle: its own output checks and exit statuses (bundle_status.h).
int WriteBundle(const torv::pack::Options& options) {
  using torv::pack::BundleStatus;
  std::string summary;
  std::string error;
  // Any kind but the omni bundle is written as an InternVL bundle; Run calls this only for those
  // two kinds.
  const BundleStatus status = options.kind == torv::pack::Kind::kOmniBundle
                                  ? torv::pack::WriteOmniBundle(options, &summary, &error)
                                  : torv::pack::WriteInternVlBundle(options, &summary, &error);
  // Exit statuses: 0 when written, 2 when refused, and 1 for any other failure.
  switch (status) {
    case BundleStatus::kOk: std::fprintf(stderr, "torv-pack: %s\n", summary.c_str()); return 0;
    case BundleStatus::kRefused: std::fprintf(stderr, "torv-pack: %s\n", error.c_str()); return 2;
    default: std::fprintf(stderr, "torv-pack: %s\n", error.c_str()); return 1;
  }
}

int Run(const std::vector<std::string>& args) {
  using namespace torv::pack;
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    // A bad command line exits with 2, the same status as a refused bundle.
    return 2;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return 0;
  }
  // Bundles return before CheckOutputPath because they check their own output directory.
  if (options.kind == Kind::kInternVlBundle || options.kind == Kind::kOmniBundle) {
    return WriteBundle(options);
  }
  std::vector<std::string> inputs;
  // The checkpoint's files go to CheckOutputPath with the output path; for random weights the list
  // stays empty.
  if (options.source == Source::kHf) inputs = HfCheckpointFiles(options.input);
  if (options.source == Source::kLlama2c) inputs = {options.input};
  if (!torv_tools::CheckOutputPath(options.output, inputs, &error)) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    return 2;
  }
  // The encoder kinds use random weights and need no checkpoint.
  if (options.kind == Kind::kInternVit) return WriteVisionPack(options);
  if (options.kind == Kind::kOmniVision) return WriteOmniVisionTarget(options);
  if (options.kind == Kind::kOmniAudio) return WriteOmniAudioTarget(options);
  // Every remaining kind is a decoder pack made from a checkpoint.
  const std::unique_ptr<DecoderCheckpoint> checkpoint =
      OpenCheckpoint(options.source, options.input, options.random_shape, options.seed, &error);
  if (checkpoint == nullptr) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    return 1;
  }
  const std::string range = TypeRangeProblem(options.pack, checkpoint->Shape());
  // An empty string from TypeRangeProblem means the pack's settings suit the shape; anything else
  // exits with 2.
  if (!range.empty()) {
    std::fprintf(stderr, "torv-pack: %s\n", range.c_str());
    return 2;
  }
  if (!WriteDecoderPack(*checkpoint, options.pack, options.output, !options.quiet, &error)) {
    std::fprintf(stderr, "torv-pack: %s\n", error.c_str());
    return 1;
  }
  const DecoderShape& s = checkpoint->Shape();
  std::fprintf(stderr,
               "torv-pack: wrote %s: %s, %lld layers, hidden %lld, %s layout, models %s and %s\n",
               options.output.c_str(), s.architecture.c_str(), static_cast<long long>(s.layers),
               static_cast<long long>(s.hidden), options.pack.layout.c_str(),
               PrefillModelName(options.pack).c_str(), DecodeModelName(options.pack).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // argv[0] is skipped, so Run sees only the arguments.
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torv-pack: %s\n", e.what());
    return 1;
  }
}
