// ModelManager: the three built-in layouts of tensor memory and their release.
#include <algorithm>

#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::utils {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "mod_mgr";

// bytes × multiple, refusing a multiple below 1 and a product that does not fit.
bool ScaledSize(uint64_t bytes, int64_t multiple, const char* what, uint64_t* size) {
  // For example, 4096 bytes × 3 gives 12288, while a multiple of 0 is refused.
  if (multiple < 1 || __builtin_mul_overflow(bytes, static_cast<uint64_t>(multiple), size)) {
    TORV_LOG_ERROR(kTag, "{} {} cannot scale a tensor of {} bytes", what, multiple, bytes);
    return false;
  }
  return true;
}

void PointAt(const zrDTXSysMem& block, uint64_t offset, zrDNNTensor* tensor) {
  // Both the physical and the virtual address move by the same offset into the block.
  tensor->mem.phy_addr = block.phy_addr + offset;
  tensor->mem.virt_addr = static_cast<uint8_t*>(block.virt_addr) + offset;
}

}  // namespace

// The pair layout takes precedence over alloc_type. Type 0 gives each model one block, type 1
// shares trailing inputs across models, and any other value is refused.
int32_t ModelManager::DefaultAllocTensorMem() {
  if (model_info_.pair_layout || model_info_.pair_layout2) {
    if (InitInOutputTensorsShared(model_info_) != 0) {
      TORV_LOG_ERROR(kTag, "Init model failed!");
      return -1;
    }
    TORV_LOG_INFO(kTag, "Init model success");
    return 0;
  }
  if (model_info_.alloc_type == 0) {
    for (int32_t i = 0; i < model_count_; ++i) {
      if (AllocUniqueTensorMem(model_info_, model_names_[i]) != 0) {
        TORV_LOG_ERROR(kTag, "Init model[{}]: '{}' failed!", i, model_names_[i]);
        return -1;
      }
      TORV_LOG_DEBUG(kTag, "Init model[{}]: '{}' success", i, model_names_[i]);
    }
    return 0;
  }
  if (model_info_.alloc_type == 1) {
    if (AllocSharedInputTensorMem(model_info_, model_names_) != 0) {
      TORV_LOG_ERROR(kTag, "Alloc shared tensor mem failed!");
      return -1;
    }
    return 0;
  }
  TORV_LOG_ERROR(kTag, "alloc type {} not support!", model_info_.alloc_type);
  return -1;
}

int32_t ModelManager::AllocUniqueTensorMem(const ModelInfo& info, const std::string& model_name) {
  // operator[] creates the entries when the model has none yet.
  std::vector<zrDNNTensor>& inputs = input_tensors_[model_name];
  std::vector<zrDNNTensor>& outputs = output_tensors_[model_name];
  // An unknown count of -1 becomes zero tensors.
  inputs.assign(static_cast<size_t>(std::max(InputCount(model_name), 0)), zrDNNTensor{});
  outputs.assign(static_cast<size_t>(std::max(OutputCount(model_name), 0)), zrDNNTensor{});
  std::vector<uint64_t> offsets;
  uint64_t total = 0;
  {
    std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
    const zrDNNModelHandle handle = ModelHandleLocked(model_name);
    // Inputs first, then outputs, each at the running offset of one block.
    const auto lay_out = [&](std::vector<zrDNNTensor>& tensors, bool input) {
      for (size_t i = 0; i < tensors.size(); ++i) {
        zrDNNTensor& tensor = tensors[i];
        const int ret =
            input ? zrDNNGetInputTensorProperties(&tensor.props, handle, static_cast<int>(i))
                  : zrDNNGetOutputTensorProperties(&tensor.props, handle, static_cast<int>(i));
        if (ret != 0) {
          TORV_LOG_ERROR(kTag, input ? "zrDNNGetInputTensorProperties failed!"
                                     : "zrDNNGetOutputTensorProperties failed!");
          return false;
        }
        // Inputs and outputs each use their own multiple.
        const int32_t multiple = input ? info.input_mem_multiple : info.output_mem_multiple;
        // A tensor's size is its aligned size times the multiple. A bad multiple, or a total that
        // overflows, aborts before any memory is allocated.
        if (!ScaledSize(tensor.props.aligned_size, multiple,
                        input ? "input_mem_multiple" : "output_mem_multiple", &tensor.mem.size) ||
            __builtin_add_overflow(total, tensor.mem.size, &total)) {
          return false;
        }
        // Records where this tensor starts. With inputs of 100 and 200 bytes and one 50-byte
        // output, all at multiple 1, the offsets are 0, 100 and 300, and the total is 350.
        offsets.push_back(total - tensor.mem.size);
      }
      return true;
    };
    if (!lay_out(inputs, true) || !lay_out(outputs, false)) return -1;
  }
  if (total == 0) return 0;  // a model without tensors needs no block
  zrDTXSysMem block{};
  if (Allocate(total, info.device_id, &block) != 0) {
    TORV_LOG_ERROR(kTag, "zrDTXMallocCached failed!");
    return -1;
  }
  size_t next = 0;
  // The offsets are read back in the order lay_out wrote them: inputs first, then outputs.
  for (zrDNNTensor& tensor : inputs) PointAt(block, offsets[next++], &tensor);
  for (zrDNNTensor& tensor : outputs) PointAt(block, offsets[next++], &tensor);
  return 0;
}

// Each model gets its own buffers for its first unique_input_num inputs and all of its outputs.
// Each remaining input is allocated once and appended to every model's input list.
int32_t ModelManager::AllocSharedInputTensorMem(const ModelInfo& info,
                                                const std::vector<std::string>& model_names) {
  if (model_names.empty()) return 0;
  const int32_t n = InputCount(model_names[0]);
  // With n=4 inputs and unique 1, inputs 1 to 3 are shared.
  if (info.unique_input_num < 0 || info.unique_input_num > n) {
    TORV_LOG_ERROR(kTag, "unique_input_num {} is outside 0..{}, the inputs of model '{}'",
                   info.unique_input_num, n, model_names[0]);
    return -1;
  }
  for (const std::string& name : model_names) {
    // Every model must have the same input count as the first.
    if (InputCount(name) != n) {
      TORV_LOG_ERROR(kTag, "model '{}' has {} inputs; sharing inputs needs {} like '{}'", name,
                     InputCount(name), n, model_names[0]);
      return -1;
    }
  }
  const auto unique = static_cast<int32_t>(info.unique_input_num);
  std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
  for (const std::string& name : model_names) {
    const zrDNNModelHandle handle = ModelHandleLocked(name);
    std::vector<zrDNNTensor>& inputs = input_tensors_[name];
    std::vector<zrDNNTensor>& outputs = output_tensors_[name];
    // The vector holds only the unique inputs for now. The shared ones are appended below in index
    // order, so position i still matches input i.
    inputs.assign(static_cast<size_t>(unique), zrDNNTensor{});
    outputs.assign(static_cast<size_t>(std::max(OutputCount(name), 0)), zrDNNTensor{});
    for (int32_t i = 0; i < unique; ++i) {
      if (AllocOwnTensor(handle, true, i, info.device_id, "input unique", &inputs[i]) != 0) {
        return -1;
      }
    }
    for (int32_t i = 0; i < OutputCount(name); ++i) {
      if (AllocOwnTensor(handle, false, i, info.device_id, "output unique", &outputs[i]) != 0) {
        return -1;
      }
    }
  }
  // The properties of the shared inputs come from the first model alone.
  const zrDNNModelHandle first = ModelHandleLocked(model_names[0]);
  for (int32_t i = unique; i < n; ++i) {
    zrDNNTensor shared{};
    if (AllocSharedInput(first, i, info.input_mem_multiple, "input_mem_multiple", &shared) != 0) {
      return -1;
    }
    // Every model receives a copy of the same record, all pointing at one buffer.
    for (const std::string& name : model_names) input_tensors_[name].push_back(shared);
  }
  return 0;
}

// Only the first two models take part. Each later input k shares one buffer with output
// k+unique_out-unique_in of both models. With 5 inputs, unique_in 2, 6 outputs and unique_out 3,
// the check holds (3 == 5-2): input 2 pairs with output 3, and input 4 with output 5.
int32_t ModelManager::InitInOutputTensorsShared(const ModelInfo& info) {
  if (model_count_ < 2) {
    TORV_LOG_ERROR(kTag, "the pair layout needs two models, zrm '{}' has {}", zrm_name_,
                   model_count_);
    return -1;
  }
  const std::string& a = model_names_[0];
  const std::string& b = model_names_[1];
  // The handles are fetched before the lock below, because ModelHandle takes that lock itself.
  const zrDNNModelHandle handle_a = ModelHandle(a);
  const zrDNNModelHandle handle_b = ModelHandle(b);
  int n = 0;
  int outputs = 0;
  if (QueryCounts(handle_a, &n, &outputs) != 0) return -1;
  const int32_t unique_in = info.pair_unique_input_num;
  const int32_t unique_out = info.pair_unique_output_num;
  // Input k >= unique_in is written by output k + unique_out - unique_in of both models, so both
  // must have exactly those inputs and outputs.
  const int64_t shared_outputs = static_cast<int64_t>(outputs) - unique_out;
  if (unique_in < 0 || unique_in > n || unique_out < 0 || shared_outputs != n - unique_in ||
      InputCount(b) != n || OutputCount(b) != outputs) {
    TORV_LOG_ERROR(kTag,
                   "models '{}' ({} inputs, {} outputs) and '{}' ({} inputs, {} outputs) do not "
                   "fit the pair layout with {} unique inputs and {} unique outputs",
                   a, n, outputs, b, InputCount(b), OutputCount(b), unique_in, unique_out);
    return -1;
  }

  std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
  for (const auto& [name, handle] : {std::pair{a, handle_a}, std::pair{b, handle_b}}) {
    std::vector<zrDNNTensor>& ins = input_tensors_[name];
    std::vector<zrDNNTensor>& outs = output_tensors_[name];
    ins.assign(static_cast<size_t>(n), zrDNNTensor{});
    outs.assign(static_cast<size_t>(outputs), zrDNNTensor{});
    for (int32_t i = 0; i < unique_in; ++i) {
      // Unique buffers in this layout always use device 0, not info.device_id.
      if (AllocOwnTensor(handle, true, i, 0, "input unique", &ins[i]) != 0) return -1;
    }
    for (int32_t i = 0; i < unique_out; ++i) {
      if (AllocOwnTensor(handle, false, i, 0, "output unique", &outs[i]) != 0) return -1;
    }
  }
  for (int32_t k = unique_in; k < n; ++k) {
    zrDNNTensor shared{};
    // The shared buffer is sized from model b's input properties, scaled by pair_shared_multiple.
    if (AllocSharedInput(handle_b, k, info.pair_shared_multiple, "pair_shared_multiple", &shared) !=
        0) {
      return -1;
    }
    const int32_t o = k + unique_out - unique_in;
    // Both models receive the same buffer, b first and then a.
    for (const auto& [name, handle] : {std::pair{b, handle_b}, std::pair{a, handle_a}}) {
      input_tensors_[name][k] = shared;
      zrDNNTensor& out = output_tensors_[name][o];
      if (zrDNNGetOutputTensorProperties(&out.props, handle, o) != 0) {
        TORV_LOG_ERROR(kTag, "output shared zrDNNGetOutputTensorProperties failed!");
        return -1;
      }
      out.mem = shared.mem;
      // The output keeps the shared address but takes its size from its own properties.
      out.mem.size = out.props.aligned_size;
    }
  }
  return 0;
}

// Both teardown paths perform the same release.
int32_t ModelManager::DeInit() { return ReleaseAllocations(); }

int32_t ModelManager::DeInitShared() { return ReleaseAllocations(); }

int32_t ModelManager::AllocOwnTensor(zrDNNModelHandle model, bool input, int32_t index,
                                     int32_t device, const char* label, zrDNNTensor* tensor) {
  const int ret = input ? zrDNNGetInputTensorProperties(&tensor->props, model, index)
                        : zrDNNGetOutputTensorProperties(&tensor->props, model, index);
  if (ret != 0) {
    TORV_LOG_ERROR(kTag, "{} {} failed!", label,
                   input ? "zrDNNGetInputTensorProperties" : "zrDNNGetOutputTensorProperties");
    return -1;
  }
  // One buffer of the aligned size per tensor, with no multiple applied.
  if (Allocate(tensor->props.aligned_size, device, &tensor->mem) != 0) {
    TORV_LOG_ERROR(kTag, "{} zrDTXMallocCached failed!", label);
    return -1;
  }
  return 0;
}

int32_t ModelManager::AllocSharedInput(zrDNNModelHandle model, int32_t index, int64_t multiple,
                                       const char* multiple_name, zrDNNTensor* shared) {
  if (zrDNNGetInputTensorProperties(&shared->props, model, index) != 0) {
    TORV_LOG_ERROR(kTag, "input shared zrDNNGetInputTensorProperties failed!");
    return -1;
  }
  uint64_t size = 0;
  if (!ScaledSize(shared->props.aligned_size, multiple, multiple_name, &size)) return -1;
  // Shared inputs are always allocated on device 0.
  if (Allocate(size, 0, &shared->mem) != 0) {
    TORV_LOG_ERROR(kTag, "input shared zrDTXMallocCached failed!");
    return -1;
  }
  // The record describes one tensor; the buffer behind it is `multiple` times as large.
  shared->mem.size = shared->props.aligned_size;
  return 0;
}

// Each successful allocation is recorded once, so a buffer shared by many tensors is freed only
// once.
int32_t ModelManager::Allocate(uint64_t size, int32_t device, zrDTXSysMem* mem) {
  if (zrDTXMallocCached(mem, size, device) != 0) return -1;
  allocations_.push_back(*mem);
  return 0;
}

int32_t ModelManager::ReleaseAllocations() {
  int32_t ret = 0;
  // Freeing continues after a failure, and -1 is returned if any free failed.
  for (zrDTXSysMem& mem : allocations_) {
    if (zrDTXFree(&mem) != 0) {
      TORV_LOG_ERROR(kTag, "zrDTXFree failed!");
      ret = -1;
    }
  }
  allocations_.clear();
  // The tensor records are cleared because they still point at the freed memory.
  input_tensors_.clear();
  output_tensors_.clear();
  return ret;
}

}  // namespace torv::utils
