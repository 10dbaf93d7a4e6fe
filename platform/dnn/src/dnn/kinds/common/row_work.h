// The sizes the kinds' runs share: the element count of a row-major scratch buffer, and how many
// rows of a row-wise loop go to one range of the shared pool so that each range carries enough
// work to outweigh handing it over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zr::host::kinds {

inline constexpr int64_t kRowWork = 16384;  // values per range, at least

inline size_t Size(int64_t rows, int64_t cols) { return static_cast<size_t>(rows * cols); }

// Rows per range for rows of `width` values.
inline int64_t RowGrain(int64_t width) { return std::max<int64_t>(1, kRowWork / width); }

}  // namespace zr::host::kinds
