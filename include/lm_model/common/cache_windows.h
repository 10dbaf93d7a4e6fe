// The sliding windows of KV-cache buffers. A window is a tensor record whose virtual address the
// engine moves through a buffer that it shares with other records; the runtime reads and writes
// the tensor at that address. Nothing is copied: only addresses move.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dnn/zr_runtime.h"

namespace torv::lm_model {

// Per layer, a cache tensor's input number (the past the models read) and the number of the
// output that writes its new entries.
using CachePair = std::pair<int32_t, int32_t>;

// Moves the window by count elements of its own element type (a negative count moves back).
int32_t MoveWindow(zrDNNTensor& tensor, int64_t count);

// Puts output's window count elements (of input's element type) after input's window.
int32_t PlaceAfter(const zrDNNTensor& input, zrDNNTensor& output, int64_t count);

// The pairs of a cache layout with two or three tensors per layer, as the packs lay them out:
// with two, the keys of all layers, then their values; with three, each layer's keys and an
// auxiliary tensor, then all values. `first_input` is the number of the first cache input.
struct CacheLayout {
  std::vector<CachePair> keys;
  std::vector<CachePair> values;
  std::vector<CachePair> auxiliary;  // empty with two tensors per layer
};
// Moves the key and value windows of the prefill and the decode inputs (which share the buffers)
// by count elements. 0, or -1 when a window cannot move.
int32_t SlideCacheWindows(const CacheLayout& layout, std::vector<zrDNNTensor>& prefill_inputs,
                          std::vector<zrDNNTensor>& decode_inputs, int64_t count);
// Points every cache output (the auxiliary ones too) count elements past its input's window:
// where a run writes its new entries. 0, or -1 when one cannot be placed.
int32_t PlaceCacheOutputs(const CacheLayout& layout, const std::vector<zrDNNTensor>& inputs,
                          std::vector<zrDNNTensor>& outputs, int64_t count);
// Moves the key and value windows back by `slid` elements and zeroes the prefill inputs' key and
// value tensors (the decode inputs share them). 0, or -1 when a window cannot move.
int32_t ClearCacheWindows(const CacheLayout& layout, std::vector<zrDNNTensor>& prefill_inputs,
                          std::vector<zrDNNTensor>& decode_inputs, int64_t slid);

// False when `caches` inputs do not make whole layers of tensors_per_layer (2 or 3).
bool MakeCacheLayout(int32_t caches, int32_t tensors_per_layer, int32_t first_input,
                     CacheLayout& layout);

}  // namespace torv::lm_model
