/*
 * Checks a mapped pack's header and bounds, parses the JSON manifest and turns it into weight
 * views and model descriptions that point into the mapping without copying any bytes. ParsePack
 * hands the parse to ParseInto. ParseInto checks the header, then runs ParseWeights, then
 * ParseModel for each model, which calls ParseTensors and ParseTensor. The small checkers (Member,
 * Unsigned, Name, DataType, CheckedCount) raise BadPack through Bad. ParsePack turns the first
 * BadPack or JSON exception into ZR_ERR_BAD_PACK. Weights are parsed before models so each model
 * can resolve its weight names to pointers.
 */
#include "dnn/pack_parser.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/json_reader.h"
#include "dnn/pack_format.h"

// Read copies header fields in host byte order, so the fields come out right only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "packs are read in place as little-endian");

namespace zr::host {
namespace {

using nlohmann::json;
using torv::common::Excerpt;

// Thrown by the checks below and turned into ZR_ERR_BAD_PACK by ParsePack; never leaves it.
struct BadPack : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Formats the message and throws it. Every failing check ends here, so the first broken rule stops
// the whole parse.
template <typename... Args>
[[noreturn]] void Bad(fmt::format_string<Args...> format, Args&&... args) {
  throw BadPack(fmt::format(format, std::forward<Args>(args)...));
}

// memcpy allows an offset that is not aligned for T. The caller must already know that offset +
// sizeof(T) lies inside the data.
template <typename T>
T Read(const uint8_t* data, uint64_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

// a + b <= limit, without overflow.
bool FitsIn(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

// Returns a reference into object, valid only as long as the manifest lives.
const json& Member(const json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) Bad("{}: missing \"{}\"", where, key);
  return *it;
}

// Floats such as 3.0 and negative integers such as -1 are both rejected, because only an integer
// that is not negative passes. max is inclusive.
uint64_t Unsigned(const json& value, const std::string& where, uint64_t max) {
  if (!value.is_number_integer() ||
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)) {
    Bad("{}: expected an unsigned integer, got {}", where, Excerpt(value));
  }
  const auto n = value.get<uint64_t>();
  if (n > max) Bad("{}: {} exceeds {}", where, n, max);
  return n;
}

// The length counts bytes. A zero byte is refused because the name is later copied into a fixed C
// buffer and handed out as a C string.
std::string Name(const json& value, const std::string& where) {
  if (!value.is_string()) Bad("{}: expected a string, got {}", where, Excerpt(value));
  auto name = value.get<std::string>();
  if (name.empty() || name.size() > pack::kMaxNameLength || name.find('\0') != std::string::npos) {
    Bad("{}: name must have 1 to {} characters and no zero byte", where, pack::kMaxNameLength);
  }
  return name;
}

const json& Array(const json& value, const std::string& where) {
  if (!value.is_array()) Bad("{}: expected an array, got {}", where, Excerpt(value));
  return value;
}

// Comparing the int64 value with the int32 value rejects dtypes beyond 32 bits whose truncation
// would happen to give a known element size.
int32_t DataType(const json& object, const std::string& where) {
  const json& value = Member(object, "dtype", where);
  if (!value.is_number_integer() || pack::ElementSize(value.get<int32_t>()) == 0 ||
      value.get<int64_t>() != value.get<int32_t>()) {
    Bad("{}: unsupported dtype {}", where, Excerpt(value));
  }
  return value.get<int32_t>();
}

// The element count of a shape; every dimension at least 1, the total within the byte limit.
uint64_t CheckedCount(const json& shape, const std::string& where, uint64_t max_dim,
                      uint32_t element_size) {
  // Checks each dimension's count before multiplying, so the running product never overflows.
  if (!shape.is_array() || shape.empty() || shape.size() > pack::kMaxDims) {
    Bad("{}: shape must have 1 to {} dimensions, got {}", where, pack::kMaxDims, Excerpt(shape));
  }
  uint64_t count = 1;
  for (const json& dim : shape) {
    const uint64_t n = Unsigned(dim, where + " shape", max_dim);
    if (n == 0) Bad("{}: shape {} has a zero dimension", where, Excerpt(shape));
    // The floor division keeps count * n * element_size within the limit. With a limit of 1024
    // bytes and element_size 4, count 16 with n 16 passes (16 <= 16, giving 1024 bytes), and n 17
    // fails (1024/4/17 = 15 < 16).
    if (count > pack::kMaxTensorBytes / element_size / n) {
      Bad("{}: shape {} exceeds {} bytes", where, Excerpt(shape), pack::kMaxTensorBytes);
    }
    count *= n;
  }
  return count;
}

// props starts zeroed, so the bytes after the copied name act as its terminator, and scales, zero
// points and shape entries that are not set stay zero.
zrDNNTensorProperties ParseTensor(const json& tensor, const std::string& where_in) {
  if (!tensor.is_object()) Bad("{}: expected an object", where_in);
  zrDNNTensorProperties props{};
  const std::string name = Name(Member(tensor, "name", where_in), where_in);
  const std::string where = where_in + " ('" + name + "')";
  std::memcpy(props.name, name.data(), name.size());
  props.data_type = DataType(tensor, where);
  const uint32_t element_size = pack::ElementSize(props.data_type);
  const json& shape = Member(tensor, "shape", where);
  const uint64_t count =
      CheckedCount(shape, where, std::numeric_limits<uint32_t>::max(), element_size);
  props.valid_shape_num = static_cast<uint32_t>(shape.size());
  // shape.size() has been bounded by kMaxDims in CheckedCount, so these indexes stay in range.
  for (size_t i = 0; i < shape.size(); ++i) props.valid_shape[i] = shape[i].get<uint32_t>();
  props.aligned_size = Unsigned(Member(tensor, "aligned_size", where), where + " aligned_size",
                                pack::kMaxTensorBytes);
  // count * element_size cannot overflow here, because CheckedCount bounded it by kMaxTensorBytes.
  if (props.aligned_size < count * element_size) {
    Bad("{}: aligned_size {} is smaller than the {} bytes of its shape", where, props.aligned_size,
        count * element_size);
  }
  // The upper bound comes from pack::MaxAlignedSize, given the element count, the last (innermost)
  // dimension and the element size.
  const uint64_t most =
      pack::MaxAlignedSize(count, props.valid_shape[props.valid_shape_num - 1], element_size);
  if (props.aligned_size > most) {
    Bad("{}: aligned_size {} exceeds the {} bytes its shape may take with padded rows", where,
        props.aligned_size, most);
  }

  // Without "scales" the tensor has a single scale of 1.0, and the zero_points check below then
  // expects exactly one entry.
  props.scale_num = 1;
  props.scales[0] = 1.0f;
  const auto scales = tensor.find("scales");
  if (scales != tensor.end()) {
    if (!scales->is_array() || scales->empty() || scales->size() > pack::kMaxQuant) {
      Bad("{}: scales must be 1 to {} numbers", where, pack::kMaxQuant);
    }
    props.scale_num = static_cast<uint32_t>(scales->size());
    for (size_t i = 0; i < scales->size(); ++i) {
      const json& scale = (*scales)[i];
      // Written as a negated <= so that NaN also fails, since any comparison with NaN is false.
      // The bound also keeps the conversion to float finite.
      if (!scale.is_number() || !(std::fabs(scale.get<double>()) <= FLT_MAX)) {
        Bad("{}: scale {} is not a finite single-precision number", where, Excerpt(scale));
      }
      props.scales[i] = scale.get<float>();
    }
  }
  const auto zero_points = tensor.find("zero_points");
  if (zero_points != tensor.end()) {
    // The count must match scale_num, which is the default 1 when "scales" is absent. Without
    // "zero_points" every zero point stays 0.
    if (!zero_points->is_array() || zero_points->size() != props.scale_num) {
      Bad("{}: zero_points must be as many integers as scales ({})", where, props.scale_num);
    }
    for (size_t i = 0; i < zero_points->size(); ++i) {
      const json& point = (*zero_points)[i];
      // Rejects values outside int32 by comparing the 64-bit value with its 32-bit cast.
      if (!point.is_number_integer() || point.get<int64_t>() != point.get<int32_t>()) {
        Bad("{}: zero point {} is not a 32-bit integer", where, Excerpt(point));
      }
      props.zero_points[i] = point.get<int32_t>();
    }
  }
  return props;
}

// An absent key gives an empty list. Error locations read like "model 'm' inputs 2".
std::vector<zrDNNTensorProperties> ParseTensors(const json& model, const char* key,
                                                const std::string& where) {
  std::vector<zrDNNTensorProperties> tensors;
  const auto list = model.find(key);
  if (list == model.end()) return tensors;
  Array(*list, where + " " + key);
  tensors.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    tensors.push_back(ParseTensor((*list)[i], fmt::format("{} {} {}", where, key, i)));
  }
  return tensors;
}

// An absent "weights" key leaves the pack with no weights. Each view points into the blob, whose
// bounds the caller has already checked against the file.
void ParseWeights(const json& manifest, const uint8_t* blob, uint64_t blob_size,
                  std::vector<WeightView>* weights) {
  const auto list = manifest.find("weights");
  if (list == manifest.end()) return;
  Array(*list, "weights");
  weights->reserve(list->size());
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    std::string where = fmt::format("weight {}", i);
    if (!entry.is_object()) Bad("{}: expected an object", where);
    WeightView weight;
    weight.name = Name(Member(entry, "name", where), where);
    where += " ('" + weight.name + "')";
    // Names must be unique, so the name-to-view map built by ParseInto has one entry per weight.
    if (!names.insert(weight.name).second) Bad("{}: duplicate weight name", where);
    weight.data_type = DataType(entry, where);
    const uint32_t element_size = pack::ElementSize(weight.data_type);
    const json& shape = Member(entry, "shape", where);
    // Weight dimensions are capped by the byte limit rather than by uint32 and are kept as uint64.
    const uint64_t count = CheckedCount(shape, where, pack::kMaxTensorBytes, element_size);
    for (const json& dim : shape) weight.shape.push_back(dim.get<uint64_t>());
    // Offset and size are not bounded here. The exact-size, alignment and FitsIn checks below
    // bound them.
    const uint64_t offset = Unsigned(Member(entry, "offset", where), where + " offset",
                                     std::numeric_limits<uint64_t>::max());
    weight.size = Unsigned(Member(entry, "size", where), where + " size",
                           std::numeric_limits<uint64_t>::max());
    // A weight must be exactly its shape's bytes, with none of the padding that tensors may have.
    if (weight.size != count * element_size) {
      Bad("{}: size {} does not match the {} bytes of shape {} and dtype {}", where, weight.size,
          count * element_size, Excerpt(shape), weight.data_type);
    }
    // The alignment is relative to the blob. blob_offset is itself checked to be aligned in
    // ParseInto.
    if (offset % pack::kAlignment != 0) {
      Bad("{}: offset {} is not a multiple of {}", where, offset, pack::kAlignment);
    }
    // With a 4096-byte blob, offset 4032 and size 128 fail, because 128 > 4096 - 4032 = 64.
    if (!FitsIn(offset, weight.size, blob_size)) {
      Bad("{}: bytes {} to {} lie outside the blob of {} bytes", where, offset,
          offset + weight.size, blob_size);
    }
    weight.data = blob + offset;
    weights->push_back(std::move(weight));
  }
}

// kind is only checked to be a string here. Whether it names a known kind is decided when the pack
// is loaded.
ModelDesc ParseModel(const json& entry, size_t index,
                     const std::unordered_map<std::string, const WeightView*>& weights) {
  std::string where = fmt::format("model {}", index);
  if (!entry.is_object()) Bad("{}: expected an object", where);
  ModelDesc model;
  model.name = Name(Member(entry, "name", where), where);
  where = "model '" + model.name + "'";
  const json& kind = Member(entry, "kind", where);
  if (!kind.is_string()) Bad("{}: kind must be a string, got {}", where, Excerpt(kind));
  model.kind = kind.get<std::string>();
  const auto params = entry.find("params");
  // A missing "params" becomes an empty object, so executors can always read params as an object.
  model.params = params == entry.end() ? json::object() : *params;
  if (!model.params.is_object()) Bad("{}: params must be an object", where);
  model.inputs = ParseTensors(entry, "inputs", where);
  model.outputs = ParseTensors(entry, "outputs", where);
  const auto names = entry.find("weights");
  if (names != entry.end()) {
    Array(*names, where + " weights");
    for (const json& name : *names) {
      if (!name.is_string()) Bad("{}: weight names must be strings, got {}", where, Excerpt(name));
      const auto found = weights.find(name.get<std::string>());
      if (found == weights.end()) {
        Bad("{}: weight '{}' is not in the pack", where, name.get<std::string>());
      }
      // The pointers keep the order of the model's list and point into the PackContents weights
      // vector.
      model.weights.push_back(found->second);
    }
  }
  return model;
}

// The size check comes before any Read, so every fixed header offset lies inside the file.
void ParseInto(const MappedFile& file, PackContents* out) {
  const uint8_t* data = file.data();
  const uint64_t size = file.size();
  if (size < pack::kHeaderSize) {
    Bad("truncated: {} bytes, the header alone needs {}", size, pack::kHeaderSize);
  }
  if (std::memcmp(data + pack::kMagicOffset, pack::kMagic, sizeof(pack::kMagic)) != 0) {
    Bad("bad magic: not a model pack");
  }
  const auto version = Read<uint32_t>(data, pack::kVersionOffset);
  if (version != pack::kVersion) {
    Bad("unsupported version {} (this runtime reads version {})", version, pack::kVersion);
  }
  const auto header_size = Read<uint32_t>(data, pack::kHeaderSizeOffset);
  if (header_size != pack::kHeaderSize) Bad("bad header size {}", header_size);
  const auto manifest_offset = Read<uint64_t>(data, pack::kManifestOffsetOffset);
  const auto manifest_size = Read<uint64_t>(data, pack::kManifestSizeOffset);
  const auto blob_offset = Read<uint64_t>(data, pack::kBlobOffsetOffset);
  const auto blob_size = Read<uint64_t>(data, pack::kBlobSizeOffset);
  // The manifest must start after the header. Once FitsIn passes, manifest_offset + manifest_size
  // cannot overflow in the blob check below.
  if (manifest_offset < pack::kHeaderSize || !FitsIn(manifest_offset, manifest_size, size)) {
    Bad("manifest (offset {}, {} bytes) lies outside the file of {} bytes", manifest_offset,
        manifest_size, size);
  }
  // The blob must be aligned, start no earlier than the end of the manifest and end within the
  // file.
  if (blob_offset % pack::kAlignment != 0 || blob_offset < manifest_offset + manifest_size ||
      !FitsIn(blob_offset, blob_size, size)) {
    Bad("blob (offset {}, {} bytes) lies outside the file of {} bytes or is not {}-byte aligned "
        "after the manifest",
        blob_offset, blob_size, size, pack::kAlignment);
  }

  // The manifest bytes are not zero-terminated, so they are passed with an explicit length.
  const char* text = reinterpret_cast<const char*>(data + manifest_offset);
  json manifest;
  std::string why;
  if (!torv::common::ParseJson(std::string_view(text, manifest_size), manifest, why)) {
    Bad("manifest is not valid JSON: {}", why);
  }
  if (!manifest.is_object()) Bad("manifest is not a JSON object");

  // Weights come first: models refer to them by name.
  ParseWeights(manifest, data + blob_offset, blob_size, &out->weights);
  std::unordered_map<std::string, const WeightView*> by_name;
  // The map points into out->weights. No weight is appended after this, so the pointers stay
  // valid.
  for (const WeightView& weight : out->weights) by_name.emplace(weight.name, &weight);

  const json& models = Array(Member(manifest, "models", "manifest"), "models");
  if (models.empty()) Bad("the pack holds no models");
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < models.size(); ++i) {
    ModelDesc model = ParseModel(models[i], i, by_name);
    // Names are unique within one file. The registry checks them across files.
    if (!names.insert(model.name).second) Bad("duplicate model name '{}'", model.name);
    out->models.push_back(std::move(model));
  }
}

}  // namespace

// Parses into a local PackContents, so *out is left untouched on failure.
int32_t ParsePack(std::shared_ptr<const MappedFile> file, PackContents* out, std::string* error) {
  PackContents contents;
  try {
    ParseInto(*file, &contents);
  } catch (const BadPack& e) {
    *error = e.what();
    // Errors from the checks above.
    return ZR_ERR_BAD_PACK;
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("manifest: ") + e.what();
    // Errors from a JSON accessor that was used on a value of the wrong type.
    return ZR_ERR_BAD_PACK;
  }
  // The file is stored only on success. A vector's move keeps its buffer, so the weight pointers
  // in the models still point at the moved weights.
  contents.file = std::move(file);
  *out = std::move(contents);
  return ZR_OK;
}

// For a tensor that ParseTensor accepted, the product is at most kMaxTensorBytes, so it cannot
// overflow. A shape with no dimensions gives 1.
uint64_t ElementCount(const zrDNNTensorProperties& props) {
  uint64_t count = 1;
  for (uint32_t i = 0; i < props.valid_shape_num; ++i) count *= props.valid_shape[i];
  return count;
}

}  // namespace zr::host
