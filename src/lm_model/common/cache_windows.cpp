/*
 * Slides key and value cache windows by moving tensor addresses, not data. MakeCacheLayout pairs
 * each cache input index with the output index that writes it. SlideCacheWindows shifts the key
 * and value inputs of both prefill and decode by count elements. PlaceCacheOutputs points each
 * output count elements past its input. ClearCacheWindows undoes a slide of slid elements and then
 * zeroes the prefill key and value memory.
 */
#include "lm_model/common/cache_windows.h"

#include <cstring>

#include "torv_components/lm_mem_manager.h"

namespace torv::lm_model {

// MovePtr steps by count elements of the tensor's own data type; on failure the tensor's address
// is left as it was.
int32_t MoveWindow(zrDNNTensor& tensor, int64_t count) {
  void* moved = nullptr;
  if (torv_components::MovePtr(tensor.props.data_type, moved, tensor.mem.virt_addr, count) != 0) {
    return -1;
  }
  tensor.mem.virt_addr = moved;
  return 0;
}

// The output lands count elements past the input's address, so new cache entries are written right
// after the current window.
int32_t PlaceAfter(const zrDNNTensor& input, zrDNNTensor& output, int64_t count) {
  void* placed = nullptr;
  if (torv_components::MovePtr(input.props.data_type, placed, input.mem.virt_addr, count) != 0) {
    return -1;
  }
  output.mem.virt_addr = placed;
  return 0;
}

int32_t SlideCacheWindows(const CacheLayout& layout, std::vector<zrDNNTensor>& prefill_inputs,
                          std::vector<zrDNNTensor>& decode_inputs, int64_t count) {
  // Auxiliary pairs are never slid; PlaceCacheOutputs is the only function here that uses them.
  for (const auto* pairs : {&layout.keys, &layout.values}) {
    for (const CachePair& pair : *pairs) {
      if (MoveWindow(prefill_inputs[pair.first], count) != 0 ||
          MoveWindow(decode_inputs[pair.first], count) != 0) {
        return -1;
      }
    }
  }
  return 0;
}

int32_t PlaceCacheOutputs(const CacheLayout& layout, const std::vector<zrDNNTensor>& inputs,
                          std::vector<zrDNNTensor>& outputs, int64_t count) {
  for (const auto* pairs : {&layout.keys, &layout.values, &layout.auxiliary}) {
    for (const CachePair& pair : *pairs) {
      if (PlaceAfter(inputs[pair.first], outputs[pair.second], count) != 0) return -1;
    }
  }
  return 0;
}

int32_t ClearCacheWindows(const CacheLayout& layout, std::vector<zrDNNTensor>& prefill_inputs,
                          std::vector<zrDNNTensor>& decode_inputs, int64_t slid) {
  // Sliding back by -slid restores the starting addresses first, so the memset of aligned_size
  // bytes covers each buffer from its beginning.
  if (slid != 0 && SlideCacheWindows(layout, prefill_inputs, decode_inputs, -slid) != 0) return -1;
  for (const auto* pairs : {&layout.keys, &layout.values}) {
    for (const CachePair& pair : *pairs) {
      const zrDNNTensor& tensor = prefill_inputs[pair.first];
      std::memset(tensor.mem.virt_addr, 0, tensor.props.aligned_size);
    }
  }
  return 0;
}

bool MakeCacheLayout(int32_t caches, int32_t tensors_per_layer, int32_t first_input,
                     CacheLayout& layout) {
  layout = CacheLayout{};
  // Only 2 or 3 tensors per layer and a whole number of layers are accepted; e.g. 7 caches at 3
  // per layer are refused, leaving an empty layout.
  if (tensors_per_layer < 2 || tensors_per_layer > 3 || caches < tensors_per_layer ||
      caches % tensors_per_layer != 0) {
    return false;
  }
  const int32_t layers = caches / tensors_per_layer;
  // Output j + 1 writes cache input first_input + j.
  const auto pair = [&](int32_t j) { return CachePair{first_input + j, 1 + j}; };
  // E.g. 6 caches, 3 per layer, first_input 4, giving 2 layers. Layer 0 gets key {4,1}, auxiliary
  // {5,2} and value {8,5}. Layer 1 gets key {6,3}, auxiliary {7,4} and value {9,6}. With 2 per
  // layer, the first layers inputs are keys and the next layers are values.
  for (int32_t i = 0; i < layers; ++i) {
    if (tensors_per_layer == 3) {
      layout.keys.push_back(pair(2 * i));
      layout.auxiliary.push_back(pair(2 * i + 1));
      layout.values.push_back(pair(2 * layers + i));
    } else {
      layout.keys.push_back(pair(i));
      layout.values.push_back(pair(layers + i));
    }
  }
  return true;
}

}  // namespace torv::lm_model
