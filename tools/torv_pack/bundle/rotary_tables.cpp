/*
 * Computes rotary cosine or sine tables and writes them as raw float32. RotaryTable fills the rows
 * for one axis, then copies them once per axis. WriteRotaryTable streams the vector's bytes to
 * WritePackFile in a single sink call.
 */
#include "bundle/rotary_tables.h"

#include <cmath>

#include "targets/weight_plan.h"

namespace torv::pack {

std::vector<float> RotaryTable(const RotaryShape& shape, double base, bool sine) {
  const int64_t half = shape.width / 2;
  std::vector<float> axis(static_cast<size_t>(shape.rows * shape.width));
  for (int64_t p = 0; p < shape.rows; ++p) {
    float* row = axis.data() + p * shape.width;
    for (int64_t i = 0; i < half; ++i) {
      // For width 128, column 0 rotates by p and column 32 by p / sqrt(base).
      const double angle =
          static_cast<double>(p) * std::pow(base, -2.0 * static_cast<double>(i) / shape.width);
      // Both halves of the head get the same value, at columns i and i + half.
      row[i] = row[i + half] = static_cast<float>(sine ? std::sin(angle) : std::cos(angle));
    }
  }
  std::vector<float> table;
  table.reserve(axis.size() * static_cast<size_t>(shape.axes));
  // The single axis table is appended axes times, so all axes are identical.
  for (int64_t a = 0; a < shape.axes; ++a) table.insert(table.end(), axis.begin(), axis.end());
  return table;
}

bool WriteRotaryTable(const std::vector<float>& table, const std::string& path,
                      std::string* error) {
  static_assert(sizeof(float) == 4, "the table is float32");
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        return sink(reinterpret_cast<const uint8_t*>(table.data()), table.size() * sizeof(float),
                    failure);
      },
      error);
}

}  // namespace torv::pack
