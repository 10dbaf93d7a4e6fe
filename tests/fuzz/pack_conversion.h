// What torv-pack does with a checkpoint that opened: converts it into packs, here of float16 and
// of int8 weights streamed to nowhere, which reads and encodes every row of every weight. The
// checkpoint fuzz targets run it on whatever their reader accepted.
#pragma once

#include <cstdint>
#include <string>

#include "targets/decoder_pack.h"

namespace torv::fuzz {

inline void ConvertIntoPacks(const torv::pack::DecoderCheckpoint& checkpoint) {
  const zr::pack::ByteSink nowhere = [](const uint8_t*, uint64_t, std::string*) { return true; };
  for (const int32_t weight_type : {4, 2}) {
    torv::pack::DecoderPackOptions options;
    options.weight_type = weight_type;
    options.chunk = 1;
    options.cache = 1;
    std::string error;
    torv::pack::StreamDecoderPack(checkpoint, options, nowhere, false, &error);
  }
}

}  // namespace torv::fuzz
