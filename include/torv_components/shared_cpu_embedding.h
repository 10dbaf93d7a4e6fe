// The CPU embedding tables that the InternVL instances of a process share, one per vision pack
// path: four instances (and further handles) on one bundle look text rows up in one table.
//
// Threads: Acquire may run on any thread, also while other instances embed text; the registry is
// locked, and a reload takes its table's lock exclusively, so a lookup never sees half a reload.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "torv_components/cpu_embedding.h"

namespace torv::torv_components {

// One shared table and the lock that orders its lookups against its reloads.
struct SharedCpuEmbedding {
  SharedCpuEmbedding(int32_t vocab_size, int32_t embed_dim) : table(vocab_size, embed_dim) {}
  CpuEmbedding table;
  mutable std::shared_mutex rows;  // shared by lookups, exclusive for a reload
};

// The table of key loaded from weight_file_path: a new table when the key has none (registered
// only once it loaded whole), else the registered one reloaded from this file. A table of other
// dimensions under the key is refused: its rows would be read with the wrong width. 0, or 1 after
// one line under the tag "cpu_emb"; out is set only on success.
int32_t AcquireSharedCpuEmbedding(const std::string& key, int32_t vocab_size, int32_t embed_dim,
                                  const std::string& weight_file_path,
                                  std::shared_ptr<const SharedCpuEmbedding>& out);

}  // namespace torv::torv_components
