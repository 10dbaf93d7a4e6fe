// libFuzzer target for torv-pack's llama2.c source: every input is opened as a checkpoint file,
// and one that opens is converted into packs (pack_conversion.h). Whatever the bytes, the reader
// must refuse them or deliver rows from inside the file, without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "memory_file.h"
#include "pack_conversion.h"
#include "sources/llama2c_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  std::string error;
  const std::unique_ptr<torv::pack::DecoderCheckpoint> checkpoint =
      torv::pack::OpenLlama2cCheckpoint(file.Path(), &error);
  if (checkpoint != nullptr) torv::fuzz::ConvertIntoPacks(*checkpoint);
  return 0;
}
