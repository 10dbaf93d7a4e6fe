// NumPy .npy files (format version 1.0) for exchanging arrays with the reference scripts:
// little-endian int64, float32 and float64 arrays in C order, and uint8 pictures to write.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace torv::testing {

struct NpyArray {
  std::vector<int64_t> shape;
  std::vector<double> values;  // whatever the stored type, as doubles
};

template <typename T>
const char* NpyDescr();
template <>
inline const char* NpyDescr<int64_t>() {
  return "<i8";
}
template <>
inline const char* NpyDescr<uint8_t>() {
  return "|u1";
}
template <>
inline const char* NpyDescr<int16_t>() {
  return "<i2";
}
template <>
inline const char* NpyDescr<float>() {
  return "<f4";
}
template <>
inline const char* NpyDescr<double>() {
  return "<f8";
}

template <typename T>
bool WriteNpy(const std::string& path, const std::vector<int64_t>& shape,
              const std::vector<T>& values) {
  std::string dims;
  for (const int64_t d : shape) dims += std::to_string(d) + ",";
  if (shape.size() > 1) dims.pop_back();
  std::string header = std::string("{'descr': '") + NpyDescr<T>() +
                       "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic (6), version (2), length (2), then the header padded to a multiple of 64 with '\n'.
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  const char magic[] = "\x93NUMPY\x01\x00";
  out.write(magic, 8);
  const auto length = static_cast<uint16_t>(header.size());
  out.write(reinterpret_cast<const char*>(&length), 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
  return static_cast<bool>(out);
}

// Reads a C-ordered array of <f4, <f8, <i8 or <i2; an empty shape means the file could not be
// read or is Fortran-ordered.
inline NpyArray ReadNpy(const std::string& path) {
  NpyArray array;
  std::ifstream in(path, std::ios::binary);
  char magic[8];
  uint16_t length = 0;
  if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0 ||
      !in.read(reinterpret_cast<char*>(&length), 2)) {
    return array;
  }
  std::string header(length, '\0');
  in.read(header.data(), length);
  if (header.find("'fortran_order': True") != std::string::npos) return array;
  const size_t descr = header.find("'descr': '") + 10;
  const std::string type = header.substr(descr, 3);
  const size_t open = header.find('(', header.find("'shape'"));
  const size_t close = header.find(')', open);
  std::vector<int64_t> shape;
  int64_t count = 1;
  std::string dims = header.substr(open + 1, close - open - 1);
  for (size_t at = 0; at < dims.size();) {
    const size_t comma = dims.find(',', at);
    const std::string dim =
        dims.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (dim.find_first_of("0123456789") != std::string::npos) {
      shape.push_back(std::stoll(dim));
      count *= shape.back();
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  array.values.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    if (type == "<f8") {
      double v;
      in.read(reinterpret_cast<char*>(&v), 8);
      array.values[i] = v;
    } else if (type == "<f4") {
      float v;
      in.read(reinterpret_cast<char*>(&v), 4);
      array.values[i] = v;
    } else if (type == "<i8") {
      int64_t v;
      in.read(reinterpret_cast<char*>(&v), 8);
      array.values[i] = static_cast<double>(v);
    } else {
      int16_t v;
      in.read(reinterpret_cast<char*>(&v), 2);
      array.values[i] = v;
    }
  }
  if (in) array.shape = shape;
  return array;
}

}  // namespace torv::testing
