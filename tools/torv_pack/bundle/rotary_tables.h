// The rotary cosine and sine tables of a text model whose positions the engine computes itself:
// for each position axis and position p, the row cos(p * base^(-2i / width)) (or sin) for
// i < width / 2, repeated for the second half, as the decoder kind rotates the two halves of a
// head. The angles are computed in double precision, as the decoder kind computes its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::pack {

struct RotaryShape {
  int64_t axes = 0;   // identical tables, one per axis the engine gathers from
  int64_t rows = 0;   // positions
  int64_t width = 0;  // the head size, even
};

// The table in row-major order [axes][1][rows][width] as float32.
std::vector<float> RotaryTable(const RotaryShape& shape, double base, bool sine);

// Writes the table to path as raw float32 in the host's byte order (little-endian on every
// machine the engine runs on), through PATH.tmp; false with *error naming what failed.
bool WriteRotaryTable(const std::vector<float>& table, const std::string& path, std::string* error);

}  // namespace torv::pack
