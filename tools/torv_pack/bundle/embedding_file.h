// The CPU embedding table of a bundle (docs/vision-files.md): the language model's token
// embedding rows, read from its checkpoint as float32 and written in the host's byte order, row 0
// first, with no header. The engine looks a prompt's text rows up there before it merges the
// vision rows between them.
#pragma once

#include <string>

#include "sources/checkpoint.h"

namespace torv::pack {

// Writes the whole table to path, or nothing (through PATH.tmp); false with *error naming what
// failed (the checkpoint's rows, the write).
bool WriteEmbeddingFile(const DecoderCheckpoint& checkpoint, const std::string& path,
                        std::string* error);

}  // namespace torv::pack
