// ModelManager: the pack table, model names and handles, Init and release.
#include "utils/model_manager.h"

#include "utils/log.h"

namespace torv::utils {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "mod_mgr";

}  // namespace

// These static tables are shared by every manager and keyed by zrm name: pack handles, use counts,
// and the model handles for each pack.
std::unordered_map<std::string, std::unique_ptr<zrDNNPackHandle>> ModelManager::packed_dnn_handle_;
// The number of managers currently holding each pack.
std::unordered_map<std::string, std::atomic<int32_t>> ModelManager::pack_handle_use_count_;
std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<zrDNNModelHandle>>>
    ModelManager::dnn_handles_;
// Code that takes both locks takes the pack mutex first, as LoadDnnModel and
// ReleasePackedDnnHandle do.
std::shared_mutex ModelManager::packed_dnn_handle_mutex_;
std::shared_mutex ModelManager::dnn_handles_mutex_;

// backend_table_ maps the manager's backend constants to ZRDTX values, with none mapped to 0.
// flush_table_ maps invalidate to a flush to the CPU and clean to a flush to the device.
ModelManager::ModelManager()
    : backend_table_{{kBackendNone, 0},
                     {kBackendDefault, ZRDTX_BACKEND_ANY},
                     {kBackendCore0, ZRDTX_BACKEND_CORE0},
                     {kBackendCore1, ZRDTX_BACKEND_CORE1},
                     {kBackendCore2, ZRDTX_BACKEND_CORE2},
                     {kBackendCore3, ZRDTX_BACKEND_CORE3}},
      flush_table_{{kInvalidate, ZRDTX_FLUSH_TO_CPU}, {kClean, ZRDTX_FLUSH_TO_DEVICE}} {}

ModelManager::~ModelManager() {
  // A run still on a core writes into the tensor memory released below.
  WaitForTasksInFlight();
  // A throw from the user release function is swallowed, so the built-in release and the pack
  // release still run.
  if (model_info_.free_tensor_mem) {
    try {
      model_info_.free_tensor_mem(this);
    } catch (...) {
      TORV_LOG_ERROR(kTag, "free_tensor_mem of zrm '{}' threw", zrm_name_);
    }
  }
  // Whatever the built-in layouts allocated is freed as well: a user release function only knows
  // what its own allocation function made.
  if (model_info_.pair_layout || model_info_.pair_layout2) {
    DeInitShared();
  } else {
    DeInit();
  }
  // The pack is released last, after every tensor buffer is gone.
  ReleasePackedDnnHandle();
}

// Each step needs the one before it: pack, then model names, then handles, then in/out counts,
// then tensor memory.
int32_t ModelManager::Init(const ModelInfo& info) {
  if (info.path.empty()) {
    TORV_LOG_ERROR(kTag, "Zrm path is empty!");
    return -1;
  }
  if (info.name.empty()) {
    TORV_LOG_ERROR(kTag, "Zrm name is empty!");
    return -1;
  }
  if (initialised_) {
    TORV_LOG_ERROR(kTag, "ModelManager of zrm '{}' is already initialised", zrm_name_);
    return -1;
  }
  // The flag is set before any loading, so a failed Init cannot be retried on the same manager;
  // whatever was acquired is freed by the destructor.
  initialised_ = true;
  model_info_ = info;
  zrm_name_ = info.name;

  if (LoadZrmPack(zrm_name_, info.path) != 0) {
    TORV_LOG_ERROR(kTag, "Load zrm pack failed!");
    return -1;
  }
  if (GetModelNames(zrm_name_) != 0) {
    TORV_LOG_ERROR(kTag, "Init model names failed!");
    return -1;
  }
  if (LoadDnnModel(zrm_name_) != 0) {
    TORV_LOG_ERROR(kTag, "Load dnn model failed!");
    return -1;
  }
  if (GetInOutputCounts() != 0) {
    TORV_LOG_ERROR(kTag, "Get inoutput counts failed!");
    return -1;
  }
  int32_t ret = -1;
  // A user allocator takes precedence over the built-in layouts, and any exception from it becomes
  // a failure.
  if (model_info_.alloc_tensor_mem) {
    try {
      ret = model_info_.alloc_tensor_mem(this);
    } catch (const std::exception& e) {
      TORV_LOG_ERROR(kTag, "alloc_tensor_mem of zrm '{}' threw: {}", zrm_name_, e.what());
    } catch (...) {
      TORV_LOG_ERROR(kTag, "alloc_tensor_mem of zrm '{}' threw", zrm_name_);
    }
  } else {
    ret = DefaultAllocTensorMem();
  }
  if (ret != 0) {
    TORV_LOG_ERROR(kTag, "Alloc tensor mem failed!");
    return -1;
  }
  return 0;
}

int32_t ModelManager::LoadZrmPack(const std::string& name, const std::string& path) {
  // A manager holds at most one pack.
  if (!acquired_pack_.empty()) {
    TORV_LOG_ERROR(kTag, "this ModelManager already holds zrm '{}'", acquired_pack_);
    return -1;
  }
  // The exclusive lock makes the check and the insert one step, so two managers with the same name
  // load the file once.
  std::unique_lock<std::shared_mutex> lock(packed_dnn_handle_mutex_);
  if (packed_dnn_handle_.find(name) == packed_dnn_handle_.end()) {
    zrDNNPackHandle handle = nullptr;
    const char* paths[] = {path.c_str()};
    if (zrDNNInitializeFromFiles(&handle, paths, 1) != 0) {
      TORV_LOG_ERROR(kTag, "zrDNNInitializeFromFiles failed!");
      return -1;
    }
    // The pack is keyed by name only. A later manager with the same name reuses it even when its
    // path differs.
    packed_dnn_handle_.emplace(name, std::make_unique<zrDNNPackHandle>(handle));
    TORV_LOG_INFO(kTag, "Load zrm file '{}' success.", path);
    // The count is created at 0 only for a new pack, then raised for every caller, so the first
    // holder leaves it at 1.
    pack_handle_use_count_.try_emplace(name, 0);
  }
  pack_handle_use_count_.at(name).fetch_add(1);
  acquired_pack_ = name;
  return 0;
}

int32_t ModelManager::GetModelNames(const std::string& name) {
  std::shared_lock<std::shared_mutex> lock(packed_dnn_handle_mutex_);
  const auto pack = packed_dnn_handle_.find(name);
  const char* const* names = nullptr;
  int count = 0;
  if (pack == packed_dnn_handle_.end() ||
      zrDNNGetModelNameList(&names, &count, *pack->second) != 0) {
    TORV_LOG_ERROR(kTag, "zrDNNGetModelNameList failed!");
    return -1;
  }
  TORV_LOG_INFO(kTag, "model_count_ is: {}", count);
  // The names are copied into model_names_; the library's array is not kept.
  model_names_.assign(names, names + count);
  model_count_ = count;
  return 0;
}

int32_t ModelManager::LoadDnnModel(const std::string& name) {
  std::shared_lock<std::shared_mutex> pack_lock(packed_dnn_handle_mutex_);
  std::unique_lock<std::shared_mutex> handles_lock(dnn_handles_mutex_);
  // Handles are loaded once per pack name, and later managers reuse the table as it stands.
  if (dnn_handles_.find(name) != dnn_handles_.end()) return 0;
  const auto pack = packed_dnn_handle_.find(name);
  if (pack == packed_dnn_handle_.end()) {
    TORV_LOG_ERROR(kTag, "zrDNNGetModelHandle failed!");
    return -1;
  }
  // Published only when every handle is there, so a later manager never finds half a table.
  std::unordered_map<std::string, std::shared_ptr<zrDNNModelHandle>> handles;
  for (const std::string& model_name : model_names_) {
    zrDNNModelHandle handle = nullptr;
    if (zrDNNGetModelHandle(&handle, *pack->second, model_name.c_str()) != 0) {
      TORV_LOG_ERROR(kTag, "zrDNNGetModelHandle failed!");
      return -1;
    }
    // Each raw handle is stored behind a shared_ptr inside the per-pack table.
    handles[model_name] = std::make_shared<zrDNNModelHandle>(handle);
    TORV_LOG_INFO(kTag, "Load dnn model success. zrm_name is: {}, model_name is: {}", name,
                  model_name);
  }
  dnn_handles_.emplace(name, std::move(handles));
  return 0;
}

int32_t ModelManager::GetInOutputCounts() {
  // The lock is held for the whole loop, as ModelHandleLocked requires the caller to hold it.
  std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
  for (const std::string& model_name : model_names_) {
    int inputs = 0;
    int outputs = 0;
    if (QueryCounts(ModelHandleLocked(model_name), &inputs, &outputs) != 0) return -1;
    input_num_[model_name] = inputs;
    output_num_[model_name] = outputs;
  }
  return 0;
}

int32_t ModelManager::QueryCounts(zrDNNModelHandle model, int* inputs, int* outputs) {
  if (zrDNNGetInputCount(inputs, model) != 0) {
    TORV_LOG_ERROR(kTag, "zrDNNGetInputCount failed!");
    return -1;
  }
  if (zrDNNGetOutputCount(outputs, model) != 0) {
    TORV_LOG_ERROR(kTag, "zrDNNGetOutputCount failed!");
    return -1;
  }
  return 0;
}

int32_t ModelManager::GetInputTensors(const std::string& model_name,
                                      std::vector<zrDNNTensor>** tensors) {
  return GetTensors(model_name, tensors, input_tensors_);
}

int32_t ModelManager::GetOutputTensors(const std::string& model_name,
                                       std::vector<zrDNNTensor>** tensors) {
  return GetTensors(model_name, tensors, output_tensors_);
}

// The returned pointer points into the table and stays valid until ReleaseAllocations clears it.
int32_t ModelManager::GetTensors(const std::string& model_name, std::vector<zrDNNTensor>** tensors,
                                 TensorTable& table) {
  const auto found = table.find(model_name);
  if (found == table.end()) {
    TORV_LOG_ERROR(kTag, "tensors not found! model_name is: {}.", model_name);
    return -1;
  }
  *tensors = &found->second;
  return 0;
}

int32_t ModelManager::ReleasePackedDnnHandle() {
  // A manager that never acquired a pack has nothing to release.
  if (acquired_pack_.empty()) return 0;
  std::unique_lock<std::shared_mutex> lock(packed_dnn_handle_mutex_);
  // The name is moved out and cleared, so a second call returns at once.
  const std::string name = std::move(acquired_pack_);
  acquired_pack_.clear();
  const auto count = pack_handle_use_count_.find(name);
  // fetch_sub returns the old value. With two holders the old value is 2, the count drops to 1 and
  // the pack stays. When the last holder sees 1, the pack is released.
  if (count == pack_handle_use_count_.end() || count->second.fetch_sub(1) > 1) return 0;
  int32_t ret = 0;
  const auto pack = packed_dnn_handle_.find(name);
  if (pack != packed_dnn_handle_.end()) {
    if (zrDNNRelease(*pack->second) != 0) {
      TORV_LOG_ERROR(kTag, "zrDNNRelease failed!");
      ret = -1;
    }
    // The entry is erased even when zrDNNRelease fails.
    packed_dnn_handle_.erase(pack);
  }
  pack_handle_use_count_.erase(count);
  // The handles lock is taken after the pack lock, in the same order as LoadDnnModel.
  std::unique_lock<std::shared_mutex> handles_lock(dnn_handles_mutex_);
  dnn_handles_.erase(name);
  return ret;
}

// Returns -1 for a model name that has no recorded count.
int32_t ModelManager::InputCount(const std::string& model_name) const {
  const auto found = input_num_.find(model_name);
  return found == input_num_.end() ? -1 : found->second;
}

int32_t ModelManager::OutputCount(const std::string& model_name) const {
  const auto found = output_num_.find(model_name);
  return found == output_num_.end() ? -1 : found->second;
}

zrDNNModelHandle ModelManager::ModelHandle(const std::string& model_name) const {
  std::shared_lock<std::shared_mutex> lock(dnn_handles_mutex_);
  return ModelHandleLocked(model_name);
}

// The caller must hold dnn_handles_mutex_. Returns nullptr when this manager's pack or the named
// model is not in the table.
zrDNNModelHandle ModelManager::ModelHandleLocked(const std::string& model_name) const {
  const auto pack = dnn_handles_.find(zrm_name_);
  if (pack == dnn_handles_.end()) return nullptr;
  const auto model = pack->second.find(model_name);
  return model == pack->second.end() ? nullptr : *model->second;
}

}  // namespace torv::utils
