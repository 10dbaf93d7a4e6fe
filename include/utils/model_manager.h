// One model pack as one user sees it: loading (or sharing) the pack, its model names and handles,
// the accelerator memory of every model tensor, cache flushes, and inference tasks run
// synchronously or with a completion callback.
#pragma once

#include <dnn/zr_runtime.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/infer_param.h"

namespace torv::utils {

class ModelManager;

// Direction of a flush: kInvalidate before the CPU reads what a run wrote, kClean before a run
// reads what the CPU wrote.
enum FlushType : int32_t {
  kInvalidate = 0,
  kClean = 1,
};

// What a user fills before ModelManager::Init.
struct ModelInfo {
  std::string name;  // pack key: packs are shared process-wide by this name
  std::string path;  // pack file
  int32_t device_id = 0;
  int32_t input_mem_multiple = 1;
  int32_t output_mem_multiple = 1;
  int32_t alloc_type = 0;  // 0 unique layout, 1 shared-input layout
  int64_t unique_input_num = 3;
  int32_t pair_shared_multiple = 3;
  int32_t pair_unique_input_num = 3;
  int32_t pair_unique_output_num = 1;
  bool pair_layout = false;
  bool pair_layout2 = false;                           // selects the pair layout as well
  std::function<int(ModelManager*)> alloc_tensor_mem;  // replaces the built-in layouts
  std::function<int(ModelManager*)> free_tensor_mem;   // releases what alloc_tensor_mem made
};

// Threads: Init, the layouts and destruction run on the thread that owns the manager; flushes and
// runs on the one thread that drives the model (a model runs one inference at a time). The
// completion callable of InferTaskAsync runs on a runtime thread, so at most one asynchronous
// task per manager may be in flight; the manager must outlive it. Pack loading, sharing and
// release are safe across managers of all threads: two process-wide reader-writer locks guard the
// pack table and the model-handle table, always taken in that order.
class ModelManager {
 public:
  // Completion of an asynchronous run: task handle, status, model name.
  using TaskDoneCallback =
      std::function<void(void* task, int32_t status, const std::string& model_name)>;
  using TensorTable = std::unordered_map<std::string, std::vector<zrDNNTensor>>;

  ModelManager();
  // Releases the tensor memory (through free_tensor_mem when set) and this manager's use of the
  // pack; the last user of a pack releases it.
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Packs, models and tensor memory. Each returns 0, or -1 after logging why.
  int32_t Init(const ModelInfo& info);
  int32_t LoadZrmPack(const std::string& name, const std::string& path);
  int32_t GetModelNames(const std::string& name);
  int32_t LoadDnnModel(const std::string& name);
  int32_t GetInOutputCounts();
  int32_t DefaultAllocTensorMem();
  int32_t AllocUniqueTensorMem(const ModelInfo& info, const std::string& model_name);
  int32_t AllocSharedInputTensorMem(const ModelInfo& info,
                                    const std::vector<std::string>& model_names);
  int32_t InitInOutputTensorsShared(const ModelInfo& info);

  int32_t GetInputTensors(const std::string& model_name, std::vector<zrDNNTensor>** tensors);
  int32_t GetOutputTensors(const std::string& model_name, std::vector<zrDNNTensor>** tensors);
  int32_t GetTensors(const std::string& model_name, std::vector<zrDNNTensor>** tensors,
                     TensorTable& table);

  int32_t DeInit();
  int32_t DeInitShared();
  int32_t ReleasePackedDnnHandle();

  // Inference tasks. Each returns 0, or -1 after logging why.
  int32_t FlushInputMem(const std::string& model_name, FlushType type,
                        const std::vector<int32_t>& indices);
  int32_t FlushOutputMem(const std::string& model_name, FlushType type,
                         const std::vector<int32_t>& indices);
  int32_t FlushMem(const std::string& model_name, FlushType type,
                   const std::vector<int32_t>& indices, TensorTable& table);
  int32_t InferModel(const std::string& model_name, void** task);
  int32_t SubmitInferTask(const std::string& model_name, void* task, const InferParam& param);
  int32_t InferTaskSync(const std::string& model_name, void** task, const InferParam& param,
                        int32_t timeout);
  int32_t InferTaskAsync(const std::string& model_name, void** task, const InferParam& param,
                         TaskDoneCallback callback);
  static void ZrDtxTaskDoneCallBack(void* task, int status, void* user);
  int32_t ReleaseTaskHandle(void* task);
  // Returns once every run submitted by InferTaskAsync has returned from its completion callable.
  // The destructor waits so; a model whose callable uses its own members waits before they go.
  void WaitForTasksInFlight();

  // What user allocation functions and the models read and fill.
  const std::vector<std::string>& ModelNames() const { return model_names_; }
  int32_t ModelCount() const { return model_count_; }
  const ModelInfo& Info() const { return model_info_; }
  // The model's input (output) count, or -1 for a model the pack does not hold.
  int32_t InputCount(const std::string& model_name) const;
  int32_t OutputCount(const std::string& model_name) const;
  TensorTable& InputTensorTable() { return input_tensors_; }
  TensorTable& OutputTensorTable() { return output_tensors_; }
  // The runtime handle of a model of this manager's pack, or null.
  zrDNNModelHandle ModelHandle(const std::string& model_name) const;

 private:
  zrDNNModelHandle ModelHandleLocked(const std::string& model_name) const;
  // The runtime's input and output counts of a model.
  static int32_t QueryCounts(zrDNNModelHandle model, int* inputs, int* outputs);
  // Allocates one tensor of its own (its aligned size), recording the allocation.
  int32_t AllocOwnTensor(zrDNNModelHandle model, bool input, int32_t index, int32_t device,
                         const char* label, zrDNNTensor* tensor);
  // Allocates the buffer of a shared input: multiple × its aligned size on device 0, the record
  // sized for one tensor.
  int32_t AllocSharedInput(zrDNNModelHandle model, int32_t index, int64_t multiple,
                           const char* multiple_name, zrDNNTensor* shared);
  // Allocates size bytes and records the allocation for release.
  int32_t Allocate(uint64_t size, int32_t device, zrDTXSysMem* mem);
  int32_t ReleaseAllocations();

  // Completion of the last asynchronous task. Shared, so that replacing it while a runtime thread
  // still runs the previous one leaves that call intact; async_mutex_ orders the hand-over and the
  // count of submitted runs whose callable has not returned yet.
  std::shared_ptr<const TaskDoneCallback> task_done_cb_;
  std::string async_model_name_;
  std::mutex async_mutex_;
  std::condition_variable tasks_finished_;
  int64_t tasks_in_flight_ = 0;

  int32_t model_count_ = 0;
  std::vector<std::string> model_names_;
  std::string zrm_name_;
  ModelInfo model_info_;
  std::unordered_map<std::string, int32_t> input_num_;
  std::unordered_map<std::string, int32_t> output_num_;
  TensorTable input_tensors_;
  TensorTable output_tensors_;
  std::unordered_map<int32_t, uint64_t> backend_table_;
  std::unordered_map<int32_t, int32_t> flush_table_;
  // Every allocation the built-in layouts made, as it was made. Release frees exactly these: the
  // models move the addresses in the tensor records while they run.
  std::vector<zrDTXSysMem> allocations_;
  // The pack name whose use count this manager holds; empty when it holds none.
  std::string acquired_pack_;
  bool initialised_ = false;

  static std::unordered_map<std::string, std::unique_ptr<zrDNNPackHandle>> packed_dnn_handle_;
  static std::unordered_map<std::string, std::atomic<int32_t>> pack_handle_use_count_;
  static std::unordered_map<std::string,
                            std::unordered_map<std::string, std::shared_ptr<zrDNNModelHandle>>>
      dnn_handles_;
  static std::shared_mutex packed_dnn_handle_mutex_;
  static std::shared_mutex dnn_handles_mutex_;
};

}  // namespace torv::utils
