/*
 * Owns the runtime memory of one embeddings tensor, freeing it on Release or destruction.
 */
#include "lm_model/internvl_model/embeddings_tensor.h"

namespace torv::lm_model {

EmbeddingsTensor::EmbeddingsTensor(int32_t data_type) { tensor_.props.data_type = data_type; }

EmbeddingsTensor::~EmbeddingsTensor() { Release(); }

int32_t EmbeddingsTensor::Release() {
  if (tensor_.mem.virt_addr == nullptr) return 0;
  const int32_t rc = zrDTXFree(&tensor_.mem);
  // Cleared only on success, so a failed free leaves the memory recorded and the destructor tries
  // again.
  if (rc == 0) tensor_.mem = zrDTXSysMem{};
  return rc;
}

}  // namespace torv::lm_model
