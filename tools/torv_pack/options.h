// The command line of torv-pack: the kind of model to build (or the InternVL or omni bundle), one
// checkpoint source, the target's layout and element types, checked for consistency before anything
// is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/bundle_options.h"
#include "sources/checkpoint.h"
#include "targets/decoder_pack.h"
#include "targets/internvit_pack.h"
#include "targets/omni_audio_pack.h"
#include "targets/omni_vision_pack.h"

namespace torv::pack {

enum class Source { kNone, kHf, kLlama2c, kRandom };
enum class Kind { kDecoder, kInternVit, kOmniVision, kOmniAudio, kInternVlBundle, kOmniBundle };

struct Options {
  bool help = false;
  Kind kind = Kind::kDecoder;
  Source source = Source::kNone;
  std::string input;          // directory or file of the source
  std::string output;         // a pack, or the bundle's directory
  DecoderShape random_shape;  // --random
  uint64_t seed = 0;
  bool quiet = false;
  DecoderPackOptions pack;
  InternVitPackOptions vision;        // --kind internvit, and the bundle's vision pack
  OmniVisionPackOptions omni_vision;  // --kind omni_vision
  OmniAudioPackOptions omni_audio;    // --kind omni_audio
  BundleOptions bundle;               // --bundle internvl, --bundle omni
};

// Parses argv (without the program name); false with *error naming the offending option.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

const char* HelpText();

// Refuses an id or position element type that cannot hold every id of the checkpoint's
// vocabulary or every position of the cache window: a message naming the type, its largest value
// and what needs more, or "".
std::string TypeRangeProblem(const DecoderPackOptions& pack, const DecoderShape& shape);

}  // namespace torv::pack
