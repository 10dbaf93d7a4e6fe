/*
 * Maps each kind name a pack may give to the factory that checks and builds its executor; FindKind
 * is the only lookup.
 */
#include <string>

#include "dnn/kinds/decoder/decoder_executor.h"
#include "dnn/kinds/executor.h"
#include "dnn/kinds/internvit/internvit_executor.h"
#include "dnn/kinds/omni_audio/omni_audio_executor.h"
#include "dnn/kinds/omni_vision/omni_vision_executor.h"
#include "dnn/kinds/test_kinds.h"

namespace zr::host {
namespace {

struct KindEntry {
  const char* name;
  ExecutorFactory factory;
};

// Every kind a pack may name; a new kind adds one line.
constexpr KindEntry kKinds[] = {
    {"noop", &MakeNoopExecutor},
    {"copy", &MakeCopyExecutor},
    {"eltwise", &MakeEltwiseExecutor},
    {"decoder", &MakeDecoderExecutor},
    {"internvit", &MakeInternVitExecutor},
    {"omni_vision", &MakeOmniVisionExecutor},
    {"omni_audio", &MakeOmniAudioExecutor},
};

}  // namespace

// A linear search for an exact, case-sensitive match; an unknown name gives null.
ExecutorFactory FindKind(const std::string& kind) {
  for (const KindEntry& entry : kKinds) {
    if (kind == entry.name) return entry.factory;
  }
  return nullptr;
}

}  // namespace zr::host
