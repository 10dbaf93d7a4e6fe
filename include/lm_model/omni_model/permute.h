// Row-major strides and the axis permutation that cuts the omni vision encoder's patches out of a
// planar block of frames.
//
// Threads: no shared state; PermuteTensorFast spreads its copies over the machine's cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torv::lm_model::omni {

// stride[last] = 1, stride[i] = stride[i + 1] x shape[i + 1]; empty for an empty shape.
std::vector<size_t> ComputeStrides(const std::vector<size_t>& shape);

// Writes to dst the transpose of src by perm: output axis k runs over input axis perm[k]. src and
// dst hold the product of shape floats each and do not overlap. Whole innermost runs are copied,
// so the last output axis must be the last input axis. 0, or -1 after one error line (dst is then
// not written) when shape is empty or has more than 16 axes, shape and perm differ in length, perm
// is not a permutation of the axes or moves the last one, or the element count does not fit in
// size_t.
int32_t PermuteTensorFast(const float* src, float* dst, const std::vector<size_t>& shape,
                          const std::vector<size_t>& perm);

}  // namespace torv::lm_model::omni
