// Writes an omni bundle (docs/omni-bundle.md): a directory of what the engine's omni model loads,
// made to fit together: the text pack in the omni_text layout with two cache tensors per layer,
// the token embedding table of its language model, and the resource directory (the audio front
// end's mel filter bank, the rotary tables for the pack's base, and its tokenizer with the ids
// the engine inserts and a ChatML template). Every check runs before the first byte is written;
// the directory is then written beside its path and renamed onto it whole.
//
// Threads: one thread at a time.
#pragma once

#include <string>

#include "bundle/bundle_status.h"
#include "options.h"

namespace torv::pack {

// kOk with *summary saying what was written; otherwise *error is one line saying why.
BundleStatus WriteOmniBundle(const Options& options, std::string* summary, std::string* error);

}  // namespace torv::pack
