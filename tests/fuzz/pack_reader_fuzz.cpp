// libFuzzer target for the pack reader: every input is loaded as a pack file through the public
// runtime interface; a pack that loads is queried completely and its small models are run once.
// Whatever the bytes, the runtime must refuse or run them without a crash or a sanitizer report.
#include <dnn/zr_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_file.h"

namespace {

// Models whose tensors together stay below this are run, larger ones only queried.
constexpr uint64_t kMaxRunBytes = 1 << 16;

bool Describe(zrDNNModelHandle model, bool input, int count, std::vector<zrDNNTensor>* tensors,
              uint64_t* bytes) {
  for (int i = 0; i < count; ++i) {
    zrDNNTensor tensor{};
    const int ret = input ? zrDNNGetInputTensorProperties(&tensor.props, model, i)
                          : zrDNNGetOutputTensorProperties(&tensor.props, model, i);
    if (ret != ZR_OK) return false;
    *bytes += tensor.props.aligned_size;
    tensors->push_back(tensor);
  }
  return true;
}

void RunOnce(zrDNNModelHandle model, std::vector<zrDNNTensor>& inputs,
             std::vector<zrDNNTensor>& outputs) {
  std::vector<zrDNNTensor*> all;
  for (auto& t : inputs) all.push_back(&t);
  for (auto& t : outputs) all.push_back(&t);
  bool allocated = true;
  for (zrDNNTensor* t : all) {
    allocated = allocated && zrDTXMallocCached(&t->mem, t->props.aligned_size, 0) == ZR_OK;
  }
  zrDTXTaskHandle task = nullptr;
  if (allocated && zrDNNInferV2(&task, outputs.data(), inputs.data(), model) == ZR_OK) {
    zrDTXTaskSchedule schedule{};
    schedule.backend_mask = ZRDTX_BACKEND_ANY;
    if (zrDTXSubmitTask(task, &schedule) == ZR_OK) zrDTXWaitTaskDone(task, -1);
    zrDTXReleaseTask(task);
  }
  for (zrDNNTensor* t : all) {
    if (t->mem.virt_addr != nullptr) zrDTXFree(&t->mem);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  const std::string path = file.Path();
  const char* paths[] = {path.c_str()};
  zrDNNPackHandle pack = nullptr;
  if (zrDNNInitializeFromFiles(&pack, paths, 1) != ZR_OK) return 0;
  const char* const* names = nullptr;
  int count = 0;
  if (zrDNNGetModelNameList(&names, &count, pack) == ZR_OK) {
    for (int m = 0; m < count; ++m) {
      zrDNNModelHandle model = nullptr;
      int inputs = 0;
      int outputs = 0;
      if (zrDNNGetModelHandle(&model, pack, names[m]) != ZR_OK ||
          zrDNNGetInputCount(&inputs, model) != ZR_OK ||
          zrDNNGetOutputCount(&outputs, model) != ZR_OK) {
        continue;
      }
      std::vector<zrDNNTensor> in;
      std::vector<zrDNNTensor> out;
      uint64_t bytes = 0;
      if (Describe(model, true, inputs, &in, &bytes) &&
          Describe(model, false, outputs, &out, &bytes) && bytes <= kMaxRunBytes) {
        RunOnce(model, in, out);
      }
    }
  }
  zrDNNRelease(pack);
  return 0;
}
