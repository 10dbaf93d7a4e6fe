#include "torv_components/cpu_embedding.h"

#include <algorithm>
#include <filesystem>
#include <new>

#include "common/regular_file.h"
#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "cpu_emb";

}  // namespace

CpuEmbedding::CpuEmbedding(int32_t vocab_size, int32_t embed_dim)
    : vocab_size_(vocab_size), embed_dim_(embed_dim) {}

int32_t CpuEmbedding::Init(const std::string& weight_file_path) {
  std::error_code error;
  if (weight_file_path.empty() || !std::filesystem::exists(weight_file_path, error)) {
    TORV_LOG_ERROR(kTag, "weight_file_path is empty !!! path: '{}'", weight_file_path);
    return 1;
  }
  return LoadWeightsFromFile(weight_file_path);
}

int32_t CpuEmbedding::LoadWeightsFromFile(const std::string& weight_file_path) {
  if (vocab_size_ < 1 || embed_dim_ < 1) {
    TORV_LOG_ERROR(kTag, "vocab_size and embed_dim must be positive, got {} and {}", vocab_size_,
                   embed_dim_);
    return 1;
  }
  common::RegularFile file;
  std::string error;
  if (!file.Open(weight_file_path, error)) {
    TORV_LOG_ERROR(kTag, "open file {} failed! {}", weight_file_path, error);
    return 1;
  }
  // At most (2^31 - 1)^2 floats: the byte count fits 64 bits.
  const uint64_t floats = static_cast<uint64_t>(vocab_size_) * static_cast<uint64_t>(embed_dim_);
  const uint64_t bytes = floats * sizeof(float);
  if (file.size() != bytes) {
    TORV_LOG_ERROR(kTag, "read file {} failed! It holds {} bytes; {} rows of {} floats take {}.",
                   weight_file_path, file.size(), vocab_size_, embed_dim_, bytes);
    return 1;
  }
  // The file's own size bounds the allocation; reading into a buffer of its own keeps the
  // table whole should the read fail (a file cut short since it was opened).
  std::unique_ptr<float[]> rows(new (std::nothrow) float[floats]);
  if (!rows) {
    TORV_LOG_ERROR(kTag, "read file {} failed! No memory for its {} bytes.", weight_file_path,
                   bytes);
    return 1;
  }
  if (!file.ReadAt(0, rows.get(), bytes, error)) {
    TORV_LOG_ERROR(kTag, "read file {} failed! {}", weight_file_path, error);
    return 1;
  }
  if (table_) {
    // A reload: the rows keep their addresses, which earlier lookups handed out.
    std::copy(rows.get(), rows.get() + floats, table_.get());
  } else {
    table_ = std::move(rows);
  }
  return 0;
}

const float* CpuEmbedding::Forward(int32_t id) const {
  if (!table_) {
    TORV_LOG_ERROR(kTag, "The embedding table is not loaded; token id {} has no row", id);
    return nullptr;
  }
  if (id < 0 || id >= vocab_size_) {
    TORV_LOG_ERROR(kTag, "Token id {} is outside the embedding table of {} rows", id, vocab_size_);
    return nullptr;
  }
  return table_.get() + static_cast<size_t>(id) * static_cast<size_t>(embed_dim_);
}

int32_t CpuEmbedding::Forward(const std::vector<int32_t>& ids,
                              std::vector<const float*>& out) const {
  const size_t before = out.size();
  out.reserve(before + ids.size());
  for (const int32_t id : ids) {
    const float* row = Forward(id);
    if (row == nullptr) {
      out.resize(before);
      return 1;
    }
    out.push_back(row);
  }
  return 0;
}

int32_t CpuEmbedding::Forward(const std::vector<float>& ids, std::vector<const float*>& out) const {
  std::vector<int32_t> truncated;
  truncated.reserve(ids.size());
  for (const float id : ids) {
    // Compared as floats before the conversion, which is undefined for values outside int32
    // and for NaN (which fails both comparisons).
    if (!(id > -1.0f && id < static_cast<float>(vocab_size_))) {
      TORV_LOG_ERROR(kTag, "Token id {} is outside the embedding table of {} rows", id,
                     vocab_size_);
      return 1;
    }
    truncated.push_back(static_cast<int32_t>(id));
  }
  return Forward(truncated, out);
}

}  // namespace torv::torv_components
