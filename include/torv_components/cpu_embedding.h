// A language model's token-embedding matrix in ordinary memory, looked up on the CPU: the
// vision-language road splices image features between text embeddings before the language
// model's prefill, so it needs the text rows on the host.
//
// The weight file is a headerless dump of vocab_size x embed_dim single-precision floats in the
// host's byte order, row-major, row 0 first; its dimensions come from the configuration, so a
// file of any other size is refused. The table is allocated only once a file of exactly that
// size is found, and a load publishes its rows only after the whole file was read: a failed
// (re)load leaves the table as it was.
//
// Threads: lookups are const and may run from any thread once a load is done. A load writes
// every row in place (row addresses stay valid for the object's life) and must not overlap
// lookups of the same table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torv::torv_components {

class CpuEmbedding {
 public:
  // Nothing is allocated until a load succeeds.
  CpuEmbedding(int32_t vocab_size, int32_t embed_dim);

  // Loads the rows from the weight file at path: 0, or 1 after one line under the tag "cpu_emb"
  // (an empty path or one naming no file, a file that cannot be opened, is no regular file, has
  // the wrong size or cannot be read).
  int32_t Init(const std::string& weight_file_path);
  int32_t LoadWeightsFromFile(const std::string& weight_file_path);

  // The embed_dim floats of token id, or null after one line when the id is outside the table or
  // no table is loaded. The pointer stays valid for the object's life.
  const float* Forward(int32_t id) const;
  // Appends the row of each id in order: 0, or 1 with out as it was when an id has no row.
  int32_t Forward(const std::vector<int32_t>& ids, std::vector<const float*>& out) const;
  // As above, each id truncated toward zero first (3.9 is row 3, -0.5 is row 0).
  int32_t Forward(const std::vector<float>& ids, std::vector<const float*>& out) const;

  int32_t vocab_size() const { return vocab_size_; }
  int32_t embed_dim() const { return embed_dim_; }

 private:
  const int32_t vocab_size_;
  const int32_t embed_dim_;
  std::unique_ptr<float[]> table_;  // vocab_size_ rows of embed_dim_ floats; null until loaded
};

}  // namespace torv::torv_components
