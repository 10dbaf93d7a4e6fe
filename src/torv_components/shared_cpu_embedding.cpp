/*
 * Keeps one embedding table per key for the life of the process, shared by every caller that
 * acquires that key. The first acquire builds the table from the weight file and registers it only
 * if loading succeeds. A later acquire must ask for the same rows and width; it then reloads the
 * weights into the existing table and shares it. Results are 0 on success and 1 on failure.
 */
#include "torv_components/shared_cpu_embedding.h"

#include <mutex>
#include <unordered_map>

#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "cpu_emb";

// Tables live for the process, like the packs they belong to.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, std::shared_ptr<SharedCpuEmbedding>>& Registry() {
  static std::unordered_map<std::string, std::shared_ptr<SharedCpuEmbedding>> tables;
  return tables;
}

}  // namespace

int32_t AcquireSharedCpuEmbedding(const std::string& key, int32_t vocab_size, int32_t embed_dim,
                                  const std::string& weight_file_path,
                                  std::shared_ptr<const SharedCpuEmbedding>& out) {
  // The registry lock is held while weights load, so two first acquires of one key cannot both
  // build a table.
  std::lock_guard<std::mutex> registry(RegistryMutex());
  auto found = Registry().find(key);
  if (found == Registry().end()) {
    auto fresh = std::make_shared<SharedCpuEmbedding>(vocab_size, embed_dim);
    if (fresh->table.Init(weight_file_path) != 0) return 1;
    Registry().emplace(key, fresh);
    out = std::move(fresh);
    return 0;
  }
  SharedCpuEmbedding& shared = *found->second;
  if (shared.table.vocab_size() != vocab_size || shared.table.embed_dim() != embed_dim) {
    TORV_LOG_ERROR(kTag,
                   "the embedding table of {} has {} rows of {} floats; a configuration of {} rows "
                   "of {} cannot share it",
                   key, shared.table.vocab_size(), shared.table.embed_dim(), vocab_size, embed_dim);
    return 1;
  }
  {
    // Taking rows exclusively keeps readers that hold it shared from seeing a table halfway
    // through its reload.
    std::unique_lock<std::shared_mutex> reload(shared.rows);
    if (shared.table.Init(weight_file_path) != 0) return 1;
  }
  out = found->second;
  return 0;
}

}  // namespace torv::torv_components
