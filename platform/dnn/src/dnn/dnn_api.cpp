// The zrDNN functions of the runtime interface: packs, models and their tensor properties.
#include "dnn/pack_file.h"
#include "dnn/pack_registry.h"
#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "host/guard.h"
#include "host/host_api.h"
#include "host/log.h"

namespace zr::host {
namespace {

// Logs the calling function's name and the problem under the dnn tag, then returns
// ZR_ERR_INVALID_ARGUMENT so that callers can pass the result straight back.
int InvalidArgument(const char* function, const char* what) {
  ZR_LOG_ERROR(kDnnTag, "{}: {}", function, what);
  return ZR_ERR_INVALID_ARGUMENT;
}

// The model behind a handle, or null after logging the unknown handle.
std::shared_ptr<const Model> ModelOrLog(const char* function, zrDNNModelHandle handle) {
  // The returned shared_ptr keeps the model alive while the caller reads it, even if another
  // thread releases its pack in the meantime.
  auto model = PackRegistry::Instance().FindModel(handle);
  if (model == nullptr) ZR_LOG_ERROR(kDnnTag, "{}: unknown model handle {}", function, handle);
  return model;
}

// The pack behind a handle, or null after logging the unknown handle.
std::shared_ptr<const Pack> PackOrLog(const char* function, zrDNNPackHandle handle) {
  auto pack = PackRegistry::Instance().FindPack(handle);
  if (pack == nullptr) ZR_LOG_ERROR(kDnnTag, "{}: unknown pack handle {}", function, handle);
  return pack;
}

// Shared by zrDNNGetInputCount and zrDNNGetOutputCount, with `inputs` choosing the list. The null
// count is checked before the handle, so a null count with an unknown handle reports an invalid
// argument rather than an unknown handle.
int Count(const char* function, int* count, zrDNNModelHandle handle, bool inputs) {
  if (count == nullptr) return InvalidArgument(function, "null count");
  const auto model = ModelOrLog(function, handle);
  if (model == nullptr) return ZR_ERR_UNKNOWN_HANDLE;
  *count = static_cast<int>(inputs ? model->desc.inputs.size() : model->desc.outputs.size());
  return ZR_OK;
}

// Shared by both properties functions, with the same order of checks as Count: the record pointer
// first, then the handle, then the index.
int Properties(const char* function, zrDNNTensorProperties* props, zrDNNModelHandle handle,
               int index, bool inputs) {
  if (props == nullptr) return InvalidArgument(function, "null properties record");
  const auto model = ModelOrLog(function, handle);
  if (model == nullptr) return ZR_ERR_UNKNOWN_HANDLE;
  const auto& tensors = inputs ? model->desc.inputs : model->desc.outputs;
  // The negative test must come before the cast, because a negative index would otherwise turn
  // into a huge size_t. For a model with two inputs, index -1 and index 2 are both refused, and
  // the log says it has 2.
  if (index < 0 || static_cast<size_t>(index) >= tensors.size()) {
    ZR_LOG_ERROR(kDnnTag, "{}: model '{}' has no {} {} (it has {})", function, model->desc.name,
                 inputs ? "input" : "output", index, tensors.size());
    return ZR_ERR_INVALID_ARGUMENT;
  }
  *props = tensors[static_cast<size_t>(index)];
  return ZR_OK;
}

}  // namespace
}  // namespace zr::host

using zr::host::Guarded;
using zr::host::kDnnTag;
using zr::host::PackRegistry;
using zr::testing::Call;

extern "C" {

int zrDNNInitializeFromFiles(zrDNNPackHandle* pack, const char* const* paths, int count) {
  return Guarded(kDnnTag, "zrDNNInitializeFromFiles", [&] {
    // Runs before any argument check, so an armed FailCall fails the call even when its arguments
    // are bad. A non-zero code is returned unchanged.
    if (const int32_t code = zr::host::EnterCall(Call::kDNNInitializeFromFiles)) return code;
    if (pack == nullptr || paths == nullptr || count < 1) {
      return zr::host::InvalidArgument("zrDNNInitializeFromFiles",
                                       "needs a handle, a path array and a count of at least 1");
    }
    // Load fills *pack itself and returns its own status, which covers IO and malformed-pack
    // errors.
    return PackRegistry::Instance().Load(paths, count, pack);
  });
}

int zrDNNGetModelNameList(const char* const** names, int* count, zrDNNPackHandle pack) {
  return Guarded(kDnnTag, "zrDNNGetModelNameList", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetModelNameList)) return code;
    if (names == nullptr || count == nullptr) {
      return zr::host::InvalidArgument("zrDNNGetModelNameList", "null output");
    }
    const auto found = zr::host::PackOrLog("zrDNNGetModelNameList", pack);
    // The casts keep every return in the lambda an int, because its return type is deduced from
    // all of them and the enumerators have type zrStatus.
    if (found == nullptr) return static_cast<int>(ZR_ERR_UNKNOWN_HANDLE);
    *names = found->names.data();
    *count = static_cast<int>(found->names.size());
    return static_cast<int>(ZR_OK);
  });
}

int zrDNNGetModelHandle(zrDNNModelHandle* model, zrDNNPackHandle pack, const char* name) {
  return Guarded(kDnnTag, "zrDNNGetModelHandle", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetModelHandle)) return code;
    if (model == nullptr || name == nullptr) {
      return zr::host::InvalidArgument("zrDNNGetModelHandle", "null handle or name");
    }
    const auto found = zr::host::PackOrLog("zrDNNGetModelHandle", pack);
    if (found == nullptr) return static_cast<int>(ZR_ERR_UNKNOWN_HANDLE);
    // Searches linearly in pack order and takes the first match. Since model names are unique
    // across a pack's files, that match is the only one.
    for (const auto& candidate : found->models) {
      if (candidate->desc.name == name) {
        *model = candidate->handle;
        return static_cast<int>(ZR_OK);
      }
    }
    // The pack handle was valid here, so a missing name is reported as an invalid argument and not
    // as an unknown handle.
    ZR_LOG_ERROR(kDnnTag, "zrDNNGetModelHandle: the pack has no model '{}'", name);
    return static_cast<int>(ZR_ERR_INVALID_ARGUMENT);
  });
}

int zrDNNGetInputCount(int* count, zrDNNModelHandle model) {
  return Guarded(kDnnTag, "zrDNNGetInputCount", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetInputCount)) return code;
    return zr::host::Count("zrDNNGetInputCount", count, model, true);
  });
}

int zrDNNGetOutputCount(int* count, zrDNNModelHandle model) {
  return Guarded(kDnnTag, "zrDNNGetOutputCount", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetOutputCount)) return code;
    return zr::host::Count("zrDNNGetOutputCount", count, model, false);
  });
}

int zrDNNGetInputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model, int index) {
  return Guarded(kDnnTag, "zrDNNGetInputTensorProperties", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetInputTensorProperties)) return code;
    return zr::host::Properties("zrDNNGetInputTensorProperties", props, model, index, true);
  });
}

int zrDNNGetOutputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model,
                                   int index) {
  return Guarded(kDnnTag, "zrDNNGetOutputTensorProperties", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNGetOutputTensorProperties)) return code;
    return zr::host::Properties("zrDNNGetOutputTensorProperties", props, model, index, false);
  });
}

int zrDNNRelease(zrDNNPackHandle pack) {
  return Guarded(kDnnTag, "zrDNNRelease", [&] {
    if (const int32_t code = zr::host::EnterCall(Call::kDNNRelease)) return code;
    // This goes through Guarded and EnterCall like the other functions, so an injected failure
    // leaves the pack loaded.
    return zr::host::PackRegistry::Instance().Release(pack);
  });
}

}  // extern "C"

namespace zr::testing {

PackCounters ReadPackCounters() {
  // Zero-initialised so that no field is left indeterminate.
  PackCounters counters{};
  // Each counter is read by its own call, so while other threads load or release packs, the fields
  // need not describe a single moment.
  counters.packs_live = host::PackRegistry::Instance().LiveCount();
  counters.packs_loaded_total = host::PackRegistry::Instance().LoadedTotal();
  counters.files_mapped_live = host::MappedFile::LiveCount();
  counters.files_mapped_total = host::MappedFile::TotalCount();
  counters.warmups_started = host::PackWarmer::StartedCount();
  counters.warmups_live = host::PackWarmer::LiveCount();
  return counters;
}

// Forwards to the host's reader hook, which decides whether a new mapping is read in.
void SetAvailableMemoryReader(uint64_t (*reader)()) { host::SetAvailableMemoryReader(reader); }

}  // namespace zr::testing
