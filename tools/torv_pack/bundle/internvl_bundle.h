// Writes an InternVL bundle (docs/internvl-bundle.md): a directory of everything the engine's
// InternVL model loads, made to fit together: a vision pack of random weights whose rows are the
// language model's input embeddings, the language pack in the qwen layout taking embeddings, the
// CPU embedding table of the language model, its tokenizer with the image tokens, and the
// configuration naming them. Every check runs before the first byte is written; the directory is
// then written beside its path and renamed onto it whole.
//
// Threads: one thread at a time.
#pragma once

#include <string>

#include "bundle/bundle_status.h"
#include "options.h"

namespace torv::pack {

// kOk with *summary saying what was written; otherwise *error is one line saying why.
BundleStatus WriteInternVlBundle(const Options& options, std::string* summary, std::string* error);

}  // namespace torv::pack
