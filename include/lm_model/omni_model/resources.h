// The omni model's resource files: the audio front end's mel filter bank (text numbers), the
// rotary tables of the three position axes and the token embedding table (raw float32). All of
// them come from outside the engine: each reader checks what it reads against the size the
// model needs before it allocates, and fails with one error line naming the file.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::lm_model::omni {

// The mel filter bank's shape: 128 mel bins of the 201 bins of a 400-point transform.
inline constexpr int64_t kMelBins = 128;
inline constexpr int64_t kFrequencyBins = 201;

// Reads rows x cols numbers written as text, separated by white space, row by row. 0, or -1
// after one error line: "Failed to open file: <path>", "Too many elements in file!" or "Not
// enough elements in file!" (reading stops at the first text that is no number).
int32_t LoadMelFiltersT(const std::string& path, int64_t rows, int64_t cols,
                        std::vector<std::vector<double>>& out);

// The rotary cosines or sines of the three position axes (time, height, width): for each axis,
// one row of `width` values per position id, positions 0 .. positions - 1.
struct RotaryTable {
  static constexpr int64_t kAxes = 3;
  int64_t positions = 0;
  int64_t width = 0;
  std::vector<float> values;  // [kAxes][positions][width], row-major
  const float* Row(int64_t axis, int64_t position) const {
    return values.data() + (axis * positions + position) * width;
  }
};

// The table files' shape: [3][1][2048][128] float32.
inline constexpr int64_t kRotaryPositions = 2048;
inline constexpr int64_t kRotaryWidth = 128;

// Reads kAxes x positions x width float32 values (the host's byte order); bytes after them are
// not read. 0, or -1 after one error line: "Failed to open file: <path>" or "File size
// mismatch. Expected bytes: <n>, got: <m>" (out is then left as it was).
int32_t LoadRotaryTable(const std::string& path, int64_t positions, int64_t width,
                        RotaryTable& out);

// The token embedding table: row t is the embedding of token id t.
struct EmbeddingTable {
  int64_t rows = 0;
  int64_t width = 0;
  std::vector<float> values;  // rows x width, row-major
  const float* Row(int64_t id) const { return values.data() + id * width; }
};

// Reads rows x width float32 values (the host's byte order) from a headerless file; bytes after
// them are not read. 0, or -1 after one error line: "Failed to open file: <path>" or, for a file
// that ends early, "Failed to read row <r>" naming the first incomplete row.
int32_t LoadEmbeddingTable(const std::string& path, int64_t rows, int64_t width,
                           EmbeddingTable& out);

// A copy of the row of each id, in order. 0, or -1 after "Token ID out of range in EmbedLookup"
// naming the id, when one lies outside the table (out is then left empty).
int32_t EmbedLookup(const EmbeddingTable& table, const std::vector<int32_t>& ids,
                    std::vector<std::vector<float>>& out);

}  // namespace torv::lm_model::omni
