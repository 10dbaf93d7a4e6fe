// The embeddings tensor of one InternVL step: a record whose memory the multimodal embedding
// allocates and the step hands back, on every road out of the step.
#pragma once

#include <cstdint>

#include "dnn/zr_runtime.h"

namespace torv::lm_model {

class EmbeddingsTensor {
 public:
  explicit EmbeddingsTensor(int32_t data_type);
  // Releases memory still held; a failed release was already reported by Release's caller.
  ~EmbeddingsTensor();
  EmbeddingsTensor(const EmbeddingsTensor&) = delete;
  EmbeddingsTensor& operator=(const EmbeddingsTensor&) = delete;

  zrDNNTensor& tensor() { return tensor_; }
  // Frees the memory (none is no error). 0, or the runtime's code with the memory still held.
  int32_t Release();

 private:
  zrDNNTensor tensor_{};
};

}  // namespace torv::lm_model
