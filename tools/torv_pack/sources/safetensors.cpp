/*
 * Opens a safetensors file by mapping it whole and validating its JSON header before any tensor is
 * handed out. Each entry needs a dtype, a shape of bounded dimensions whose element count does not
 * overflow, and a byte range inside the data section. For any dtype of known size, that range must
 * match the shape exactly. The SafeTensor entries point into the mapping, which stays until the
 * SafetensorsFile is destroyed. ReadSafeFloats then converts slices of F32, F16 or BF16 data to
 * float32.
 */
#include "sources/safetensors.h"

#include <sys/mman.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "kernels/fp16.h"

namespace torv::pack {
namespace {

using nlohmann::json;

// Sizes every dtype in this list, not only the converted ones, so their ranges are still checked
// against their shapes; an unknown dtype gives 0 and skips that check.
uint32_t AnyDtypeSize(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2")
    return 1;
  return 0;
}

}  // namespace

// Narrower than AnyDtypeSize: 0 tells a caller that ReadSafeFloats cannot read the dtype.
uint32_t SafeDtypeSize(const std::string& dtype) {
  return dtype == "F32" ? 4 : (dtype == "F16" || dtype == "BF16" ? 2 : 0);
}

std::unique_ptr<SafetensorsFile> SafetensorsFile::Open(const std::string& path,
                                                       std::string* error) {
  torv::common::RegularFile file;
  if (!file.Open(path, *error)) return nullptr;
  const uint64_t size = file.size();
  if (size < 8) {
    *error = "'" + path + "' is not a safetensors file: " + std::to_string(size) + " bytes";
    return nullptr;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (map == MAP_FAILED) {
    *error = "cannot map '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  // The result owns the mapping before validation, so every early return below unmaps it through
  // the destructor.
  std::unique_ptr<SafetensorsFile> result(new SafetensorsFile(map, size));
  const auto* bytes = static_cast<const uint8_t*>(map);
  uint64_t header = 0;
  std::memcpy(&header, bytes, sizeof(header));
  // Compared as header > size - 8, not 8 + header > size, so a huge length cannot wrap; size >= 8
  // holds here.
  if (header > size - 8) {
    *error = "'" + path + "': header of " + std::to_string(header) + " bytes runs past the file";
    return nullptr;
  }
  json meta;
  std::string why;
  if (!torv::common::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes) + 8, header),
                               meta, why) ||
      !meta.is_object()) {
    *error = "'" + path + "': the header is not a JSON object" + (why.empty() ? "" : ": " + why);
    return nullptr;
  }
  const uint64_t data_start = 8 + header;
  for (const auto& [name, entry] : meta.items()) {
    // The optional metadata entry describes no tensor.
    if (name == "__metadata__") continue;
    const std::string where = "'" + path + "': tensor '" + name + "'";
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
        !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("data_offsets") ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2) {
      *error = where + " lacks a dtype, shape or data_offsets";
      return nullptr;
    }
    SafeTensor t;
    t.dtype = entry["dtype"].get<std::string>();
    uint64_t count = 1;
    for (const json& dim : entry["shape"]) {
      // Each dimension is capped at 2^40 before it is multiplied into count.
      if (!dim.is_number_unsigned() || dim.get<uint64_t>() > (uint64_t{1} << 40)) {
        *error = where + " has a bad shape " + torv::common::Excerpt(entry["shape"]);
        return nullptr;
      }
      t.shape.push_back(dim.get<int64_t>());
      // A shape whose element count wraps would pass the size check below with few bytes.
      if (__builtin_mul_overflow(count, dim.get<uint64_t>(), &count)) {
        *error = where + " has a shape of more elements than any file holds " +
                 torv::common::Excerpt(entry["shape"]);
        return nullptr;
      }
    }
    const json& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
      *error = where + " has bad data_offsets " + torv::common::Excerpt(offsets);
      return nullptr;
    }
    const auto begin = offsets[0].get<uint64_t>();
    const auto end = offsets[1].get<uint64_t>();
    const uint32_t element = AnyDtypeSize(t.dtype);
    uint64_t tensor_bytes = 0;
    // The data section's length, size - data_start, cannot wrap because header <= size - 8. For
    // example, F16 of shape [4, 8] needs end - begin = 64.
    if (begin > end || end > size - data_start ||
        (element != 0 &&
         (__builtin_mul_overflow(count, element, &tensor_bytes) || end - begin != tensor_bytes))) {
      *error = where + ": bytes " + std::to_string(begin) + " to " + std::to_string(end) +
               " do not fit the file or its shape";
      return nullptr;
    }
    t.data = bytes + data_start + begin;
    t.size = end - begin;
    result->tensors_.emplace(name, std::move(t));
  }
  return result;
}

SafetensorsFile::~SafetensorsFile() { ::munmap(map_, size_); }

void ReadSafeFloats(const SafeTensor& tensor, int64_t first, int64_t count, float* out) {
  // No bounds check here: first and count are element indices that the caller keeps within the
  // tensor. Any dtype other than F32 or F16 is decoded as BF16.
  if (tensor.dtype == "F32") {
    std::memcpy(out, tensor.data + first * 4, static_cast<size_t>(count) * 4);
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    uint16_t v;
    std::memcpy(&v, tensor.data + (first + i) * 2, 2);
    if (tensor.dtype == "F16") {
      out[i] = zr::kernels::HalfToFloat(v);
    } else {
      // The low mantissa half is zero, so the conversion is exact.
      const uint32_t bits = static_cast<uint32_t>(v) << 16;  // bfloat16 is float32's top half
      std::memcpy(&out[i], &bits, 4);
    }
  }
}

}  // namespace torv::pack
