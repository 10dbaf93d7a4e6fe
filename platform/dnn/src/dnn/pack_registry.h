// Loaded packs and their models, behind the opaque handles of the runtime interface.
//
// A pack handle owns its models; a model keeps the pack's mapping (and so its weights) alive, and
// a task keeps its model alive, so releasing a pack while one of its models runs is safe.
//
// Threads: every member may be called from any thread; a reader-writer lock guards the tables.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/kinds/executor.h"
#include "dnn/pack_parser.h"
#include "dnn/zr_runtime.h"

namespace zr::host {

struct Model {
  ModelDesc desc;
  std::unique_ptr<const Executor> executor;
  std::shared_ptr<const PackContents> contents;  // owns desc's weight views and the mapping
  zrDNNModelHandle handle = nullptr;
};

struct Pack {
  std::vector<std::shared_ptr<const Model>> models;
  std::vector<const char*> names;  // points into models' descs, for zrDNNGetModelNameList
};

class PackRegistry {
 public:
  static PackRegistry& Instance();

  // Loads the files into one pack; returns ZR_OK and the handle, or a code after one log line.
  int32_t Load(const char* const* paths, int32_t count, zrDNNPackHandle* handle);
  int32_t Release(zrDNNPackHandle handle);
  std::shared_ptr<const Pack> FindPack(zrDNNPackHandle handle) const;
  std::shared_ptr<const Model> FindModel(zrDNNModelHandle handle) const;

  uint64_t LiveCount() const;
  uint64_t LoadedTotal() const;

 private:
  PackRegistry() = default;

  mutable std::shared_mutex mutex_;  // guards everything below
  std::unordered_map<uint64_t, std::shared_ptr<const Pack>> packs_;
  std::unordered_map<uint64_t, std::shared_ptr<const Model>> models_;
  uint64_t next_id_ = 0;
  uint64_t loaded_total_ = 0;
};

}  // namespace zr::host
