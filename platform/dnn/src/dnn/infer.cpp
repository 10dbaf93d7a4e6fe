// zrDNNInferV2: turns one run of a model into a task, after checking every tensor descriptor
// against the model and the live memory, so that the executor never touches memory outside an
// allocation. The descriptors are copied: moving a window after this call does not move the run.
#include <fmt/format.h>

#include "dnn/pack_registry.h"
#include "dnn/zr_runtime.h"
#include "host/guard.h"
#include "host/host_api.h"
#include "host/log.h"

namespace zr::host {
namespace {

// Checks one descriptor and pins its memory; returns false after logging why it does not fit.
bool Bind(const Model& model, const char* role, size_t index, const zrDNNTensor& tensor,
          const zrDNNTensorProperties& props, std::vector<Buffer>* buffers,
          std::vector<MemoryPin>* pins) {
  const uint64_t need = props.aligned_size;
  std::string problem;
  if (tensor.mem.virt_addr == nullptr) {
    problem = "has no memory";
  } else if (tensor.mem.size < need) {
    problem = fmt::format("holds {} bytes, the tensor needs {}", tensor.mem.size, need);
  } else if (MemoryPin pin = PinRange(tensor.mem.virt_addr, need)) {
    pins->push_back(std::move(pin));
    buffers->push_back({static_cast<uint8_t*>(tensor.mem.virt_addr), need});
    return true;
  } else {
    problem =
        fmt::format("{} bytes at {} are not inside a live allocation", need, tensor.mem.virt_addr);
  }
  ZR_LOG_ERROR(kDnnTag, "zrDNNInferV2: {} {} ('{}') of model '{}' {}", role, index, props.name,
               model.desc.name, problem);
  return false;
}

int InferV2(zrDTXTaskHandle* task, zrDNNTensor* outputs, zrDNNTensor* inputs,
            zrDNNModelHandle handle) {
  const std::shared_ptr<const Model> model = PackRegistry::Instance().FindModel(handle);
  if (model == nullptr) {
    ZR_LOG_ERROR(kDnnTag, "zrDNNInferV2: unknown model handle {}", handle);
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  const auto& in_props = model->desc.inputs;
  const auto& out_props = model->desc.outputs;
  if (task == nullptr || (inputs == nullptr && !in_props.empty()) ||
      (outputs == nullptr && !out_props.empty())) {
    ZR_LOG_ERROR(kDnnTag,
                 "zrDNNInferV2: model '{}' needs a task handle and {} inputs and {} "
                 "outputs",
                 model->desc.name, in_props.size(), out_props.size());
    return ZR_ERR_INVALID_ARGUMENT;
  }
  std::vector<MemoryPin> pins;
  std::vector<Buffer> in_buffers;
  std::vector<Buffer> out_buffers;
  for (size_t i = 0; i < in_props.size(); ++i) {
    if (!Bind(*model, "input", i, inputs[i], in_props[i], &in_buffers, &pins)) {
      return ZR_ERR_BAD_TENSOR;
    }
  }
  for (size_t i = 0; i < out_props.size(); ++i) {
    if (!Bind(*model, "output", i, outputs[i], out_props[i], &out_buffers, &pins)) {
      return ZR_ERR_BAD_TENSOR;
    }
  }
  TaskBody body = [model, in = std::move(in_buffers), out = std::move(out_buffers)] {
    return model->executor->Run(in, out);
  };
  return CreateOrRearmTask(task, std::move(body), std::move(pins));
}

}  // namespace
}  // namespace zr::host

extern "C" int zrDNNInferV2(zrDTXTaskHandle* task, zrDNNTensor* outputs, zrDNNTensor* inputs,
                            zrDNNModelHandle model) {
  return zr::host::Guarded(zr::host::kDnnTag, "zrDNNInferV2", [&] {
    if (const int32_t code = zr::host::EnterCall(zr::testing::Call::kDNNInferV2)) return code;
    return zr::host::InferV2(task, outputs, inputs, model);
  });
}
