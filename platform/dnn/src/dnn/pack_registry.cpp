/*
 * Loads pack files into packs that are registered under opaque pack and model handles, and
 * resolves those handles for callers on any thread. Load runs LoadFile per path, which maps the
 * file, parses it and builds each model's executor through its kind's factory. Only after every
 * file succeeds does Load take the write lock and assign handles. Release removes a pack and its
 * models from both tables. FindPack and FindModel return shared pointers that keep the object
 * alive after the lock is dropped.
 */
#include "dnn/pack_registry.h"

#include <mutex>
#include <unordered_set>

#include "host/log.h"

namespace zr::host {
namespace {

// Handles are ids tagged high, never reused, so a stale or stray value never names a live pack
// or model, and a model handle is never taken for a pack handle.
constexpr uint64_t kPackHandleTag = 0x7a50000000000000ull;
// Pack and model ids come from the single counter next_id_, so no two handles share an id. The
// first Load of two models gives the pack tag|1 and the models tag|2 and tag|3.
constexpr uint64_t kModelHandleTag = 0x7a4d000000000000ull;

// Turns a handle back into the integer key used by the tables.
uint64_t IdOf(void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// Loads one file's models, or returns a code with *error set.
int32_t LoadFile(const std::string& path, std::vector<std::shared_ptr<Model>>* models,
                 std::string* error) {
  int32_t code = ZR_OK;
  std::shared_ptr<const MappedFile> file = MappedFile::Open(path, &code, error);
  if (file == nullptr) return code;
  // Every model of one file shares this PackContents, so the mapping stays until the last of them
  // is gone.
  auto contents = std::make_shared<PackContents>();
  code = ParsePack(std::move(file), contents.get(), error);
  if (code != ZR_OK) return code;
  for (const ModelDesc& desc : contents->models) {
    const ExecutorFactory factory = FindKind(desc.kind);
    if (factory == nullptr) {
      *error = "model '" + desc.name + "': unknown kind '" + desc.kind + "'";
      return ZR_ERR_BAD_PACK;
    }
    std::string why;
    std::unique_ptr<Executor> executor = factory(desc, &why);
    if (executor == nullptr) {
      *error = "model '" + desc.name + "' of kind '" + desc.kind + "': " + why;
      return ZR_ERR_BAD_PACK;
    }
    auto model = std::make_shared<Model>();
    // The copied desc still points at weight views in contents->weights, which model->contents
    // keeps alive.
    model->desc = desc;
    model->executor = std::move(executor);
    model->contents = contents;
    models->push_back(std::move(model));
  }
  return ZR_OK;
}

}  // namespace

PackRegistry& PackRegistry::Instance() {
  static PackRegistry* registry = new PackRegistry();  // never destroyed: tasks may outlive exit
  return *registry;
}

// Every file is loaded and checked before the lock is taken, so slow disk reads never hold up
// lookups, and nothing is registered unless all files succeed.
int32_t PackRegistry::Load(const char* const* paths, int32_t count, zrDNNPackHandle* handle) {
  std::vector<std::shared_ptr<Model>> models;
  std::unordered_set<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    // A null path is treated as empty and fails with ZR_ERR_INVALID_ARGUMENT.
    const std::string path = paths[i] != nullptr ? paths[i] : "";
    std::string error;
    const size_t first = models.size();
    const int32_t code = path.empty() ? ZR_ERR_INVALID_ARGUMENT : LoadFile(path, &models, &error);
    if (code != ZR_OK) {
      ZR_LOG_ERROR(kDnnTag, "zrDNNInitializeFromFiles: pack '{}': {}", path,
                   path.empty() ? "empty path" : error);
      return code;
    }
    // Only this file's models are checked, against the names from earlier files.
    for (size_t m = first; m < models.size(); ++m) {
      if (!names.insert(models[m]->desc.name).second) {
        ZR_LOG_ERROR(kDnnTag,
                     "zrDNNInitializeFromFiles: pack '{}': model '{}' is already in an "
                     "earlier file",
                     path, models[m]->desc.name);
        return ZR_ERR_BAD_PACK;
      }
    }
  }

  auto pack = std::make_shared<Pack>();
  // Exclusive lock: both tables and the counter change together.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const uint64_t pack_id = kPackHandleTag | ++next_id_;
  for (std::shared_ptr<Model>& model : models) {
    const uint64_t model_id = kModelHandleTag | ++next_id_;
    model->handle = reinterpret_cast<zrDNNModelHandle>(model_id);
    // The name pointers stay valid because each Model is heap-held and its desc is not changed
    // after this.
    pack->names.push_back(model->desc.name.c_str());
    pack->models.push_back(model);
    models_.emplace(model_id, std::move(model));
  }
  packs_.emplace(pack_id, std::move(pack));
  ++loaded_total_;
  *handle = reinterpret_cast<zrDNNPackHandle>(pack_id);
  return ZR_OK;
}

int32_t PackRegistry::Release(zrDNNPackHandle handle) {
  // Declared before the lock, so the pack is destroyed after the unlock. Its destruction may unmap
  // the file.
  std::shared_ptr<const Pack> pack;  // destroyed after the lock: it may unmap the file
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto it = packs_.find(IdOf(handle));
  if (it == packs_.end()) {
    lock.unlock();
    ZR_LOG_ERROR(kDnnTag, "zrDNNRelease: unknown pack handle {}", handle);
    // Handles are never reused, so releasing the same handle twice lands here.
    return ZR_ERR_UNKNOWN_HANDLE;
  }
  pack = std::move(it->second);
  packs_.erase(it);
  // A model that a task got from FindModel stays alive through its own shared pointer.
  for (const auto& model : pack->models) models_.erase(IdOf(model->handle));
  lock.unlock();
  return ZR_OK;
}

std::shared_ptr<const Pack> PackRegistry::FindPack(zrDNNPackHandle handle) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = packs_.find(IdOf(handle));
  return it == packs_.end() ? nullptr : it->second;
}

std::shared_ptr<const Model> PackRegistry::FindModel(zrDNNModelHandle handle) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = models_.find(IdOf(handle));
  return it == models_.end() ? nullptr : it->second;
}

// Packs currently registered. LoadedTotal counts successful loads and never goes down.
uint64_t PackRegistry::LiveCount() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return packs_.size();
}

uint64_t PackRegistry::LoadedTotal() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return loaded_total_;
}

}  // namespace zr::host
