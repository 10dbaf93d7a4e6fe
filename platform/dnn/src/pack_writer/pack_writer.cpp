/*
 * Validates models and weights as they are added and lays out a pack. Each weight gets an aligned
 * offset in the blob when it is added, and its bytes come from a source callback that runs only at
 * Write. Write first checks that every weight a model names was added. It then passes a prologue
 * to the ByteSink (header, compact JSON manifest, zero padding up to an aligned blob offset),
 * followed by each weight padded to kAlignment in the order it was added. EncodePack builds the
 * same prologue around a manifest and blob that the caller already has.
 */
#include "dnn/pack_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "dnn/pack_format.h"

namespace zr::pack {
namespace {

using nlohmann::json;

// Stores the text in *error and returns false, so a caller can fail with one return statement;
// error must not be null.
bool Refuse(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool CheckName(const std::string& name, const std::string& what, std::string* error) {
  // The length is measured in bytes of the std::string, so kMaxNameLength limits bytes, not
  // user-visible characters.
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) {
    return Refuse(error, what + " name '" + name + "' must have 1 to " +
                             std::to_string(kMaxNameLength) + " characters and no zero byte");
  }
  return true;
}

// The shape's bytes, or 0 when a dimension is zero or the total exceeds the format's limit.
template <typename Dim>
uint64_t ShapeBytes(const std::vector<Dim>& shape, int32_t data_type) {
  const uint32_t element_size = ElementSize(data_type);
  // An unknown dtype, an empty shape and too many dimensions all give 0, so callers test a single
  // value for every failure.
  if (element_size == 0 || shape.empty() || shape.size() > kMaxDims) return 0;
  uint64_t bytes = element_size;
  for (const Dim dim : shape) {
    // Testing bytes against kMaxTensorBytes / dim before multiplying keeps bytes * dim within
    // kMaxTensorBytes, so the product cannot overflow. Example: element size 4 and shape {2, 3}
    // give 4, then 8, then 24.
    if (dim == 0 || bytes > kMaxTensorBytes / dim) return 0;
    bytes *= dim;
  }
  return bytes;
}

// Takes a pointer because it writes the defaults (aligned_size, scales, zero points) back into the
// entry, and those values then appear in the manifest.
bool CheckTensor(TensorEntry* tensor, const std::string& where, std::string* error) {
  if (!CheckName(tensor->name, where, error)) return false;
  const uint64_t bytes = ShapeBytes(tensor->shape, tensor->data_type);
  if (bytes == 0) {
    return Refuse(error, where + " '" + tensor->name +
                             "': dtype must be a supported code and the shape 1 to 6 non-zero "
                             "dimensions within the size limit");
  }
  // An aligned_size of 0 means unset and becomes the byte count rounded up to kAlignment. A value
  // given explicitly is then held to the range checked below.
  if (tensor->aligned_size == 0) tensor->aligned_size = AlignUp(bytes, kAlignment);
  if (tensor->aligned_size < bytes) {
    return Refuse(error, where + " '" + tensor->name + "': aligned_size " +
                             std::to_string(tensor->aligned_size) + " cannot hold its " +
                             std::to_string(bytes) + " bytes");
  }
  const uint32_t element_size = ElementSize(tensor->data_type);
  // The upper bound is whichever is smaller: kMaxTensorBytes, or what MaxAlignedSize allows for
  // the element count (bytes / element_size), the last dimension and the element size.
  const uint64_t most = std::min(
      MaxAlignedSize(bytes / element_size, tensor->shape.back(), element_size), kMaxTensorBytes);
  if (tensor->aligned_size > most) {
    return Refuse(error, where + " '" + tensor->name + "': aligned_size " +
                             std::to_string(tensor->aligned_size) + " exceeds the " +
                             std::to_string(most) + " bytes its shape may take with padded rows");
  }
  // Empty scales become a single 1.0. Zero points are filled with one 0 per scale only when none
  // are given, so a list given with a different count is refused below.
  if (tensor->scales.empty()) tensor->scales = {1.0f};
  if (tensor->zero_points.empty()) tensor->zero_points.assign(tensor->scales.size(), 0);
  if (tensor->scales.size() > kMaxQuant || tensor->zero_points.size() != tensor->scales.size()) {
    return Refuse(error, where + " '" + tensor->name + "': 1 to 8 scales and as many zero points");
  }
  return true;
}

// Writes the tensor with the defaults that CheckTensor filled in.
json TensorJson(const TensorEntry& tensor) {
  return {{"name", tensor.name},     {"dtype", tensor.data_type},
          {"shape", tensor.shape},   {"aligned_size", tensor.aligned_size},
          {"scales", tensor.scales}, {"zero_points", tensor.zero_points}};
}

// Stores the value in host byte order at a byte offset. out must already extend past at + 4;
// PutU64 likewise needs at + 8.
void PutU32(std::vector<uint8_t>& out, uint64_t at, uint32_t value) {
  std::memcpy(out.data() + at, &value, sizeof(value));
}
void PutU64(std::vector<uint8_t>& out, uint64_t at, uint64_t value) {
  std::memcpy(out.data() + at, &value, sizeof(value));
}

// Header, manifest and the padding up to the blob.
std::vector<uint8_t> Prologue(const std::string& manifest, uint64_t blob_size) {
  // The manifest follows the header directly, and the blob starts at the next kAlignment boundary
  // after it. The vector is zero-filled, so the gap between them stays zero.
  const uint64_t blob_offset = AlignUp(kHeaderSize + manifest.size(), kAlignment);
  std::vector<uint8_t> out(blob_offset, 0);
  std::memcpy(out.data() + kMagicOffset, kMagic, sizeof(kMagic));
  PutU32(out, kVersionOffset, kVersion);
  PutU32(out, kHeaderSizeOffset, static_cast<uint32_t>(kHeaderSize));
  PutU64(out, kManifestOffsetOffset, kHeaderSize);
  PutU64(out, kManifestSizeOffset, manifest.size());
  PutU64(out, kBlobOffsetOffset, blob_offset);
  PutU64(out, kBlobSizeOffset, blob_size);
  std::memcpy(out.data() + kHeaderSize, manifest.data(), manifest.size());
  return out;
}

}  // namespace

// The model is taken by value, and its tensors are completed in this copy. It is moved into
// models_ only when every check has passed, so a refused model leaves the writer unchanged.
bool PackWriter::AddModel(ModelEntry model, std::string* error) {
  if (!CheckName(model.name, "model", error)) return false;
  for (const ModelEntry& existing : models_) {
    if (existing.name == model.name) return Refuse(error, "duplicate model '" + model.name + "'");
  }
  if (model.kind.empty()) return Refuse(error, "model '" + model.name + "' has no kind");
  if (!model.params.is_object()) {
    return Refuse(error, "model '" + model.name + "': params must be a JSON object");
  }
  // Iterates by reference so that the defaults CheckTensor fills in are kept in the stored model.
  for (TensorEntry& tensor : model.inputs) {
    if (!CheckTensor(&tensor, "model '" + model.name + "' input", error)) return false;
  }
  for (TensorEntry& tensor : model.outputs) {
    if (!CheckTensor(&tensor, "model '" + model.name + "' output", error)) return false;
  }
  models_.push_back(std::move(model));
  return true;
}

// Records the weight and reserves its place in the blob. The source callback is stored here and
// runs only at Write.
bool PackWriter::AddWeight(WeightEntry weight, WeightSource source, std::string* error) {
  if (!CheckName(weight.name, "weight", error)) return false;
  for (const Weight& existing : weights_) {
    if (existing.entry.name == weight.name) {
      return Refuse(error, "duplicate weight '" + weight.name + "'");
    }
  }
  const uint64_t size = ShapeBytes(weight.shape, weight.data_type);
  if (size == 0) {
    return Refuse(error, "weight '" + weight.name +
                             "': dtype must be a supported code and the shape 1 to 6 non-zero "
                             "dimensions within the size limit");
  }
  if (!source) return Refuse(error, "weight '" + weight.name + "' has no source");
  // Offsets are handed out in the order weights are added, and each one starts at an aligned
  // boundary. Example: with kAlignment A, a first weight of 10 bytes takes offset 0, and the next
  // takes AlignUp(10, A).
  const uint64_t offset = blob_size_;
  blob_size_ = AlignUp(offset + size, kAlignment);
  weights_.push_back({std::move(weight), size, offset, std::move(source)});
  return true;
}

bool PackWriter::AddWeight(WeightEntry weight, const void* data, uint64_t size,
                           std::string* error) {
  // A bad shape gives 0 here, so a call with size 0 gets past this check, but the inner AddWeight
  // then refuses it.
  if (ShapeBytes(weight.shape, weight.data_type) != size) {
    return Refuse(error, "weight '" + weight.name + "': " + std::to_string(size) +
                             " bytes do not match its shape and dtype");
  }
  // Copies the caller's bytes now, so data need not outlive the call. The lambda holds the buffer
  // through a shared_ptr, so copies of the source share one buffer.
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                      static_cast<const uint8_t*>(data) + size);
  return AddWeight(
      std::move(weight),
      [bytes](uint8_t* out, uint64_t n) {
        // n is the weight's size, which the check above made equal to the buffer's length.
        std::memcpy(out, bytes->data(), n);
        return true;
      },
      error);
}

// Models come first, with their completed tensor entries and the weight names they use. Weights
// follow with the offset and size given to each when it was added.
std::string PackWriter::Manifest() const {
  json models = json::array();
  for (const ModelEntry& model : models_) {
    json inputs = json::array();
    json outputs = json::array();
    for (const TensorEntry& tensor : model.inputs) inputs.push_back(TensorJson(tensor));
    for (const TensorEntry& tensor : model.outputs) outputs.push_back(TensorJson(tensor));
    models.push_back({{"name", model.name},
                      {"kind", model.kind},
                      {"params", model.params},
                      {"inputs", std::move(inputs)},
                      {"outputs", std::move(outputs)},
                      {"weights", model.weights}});
  }
  json weights = json::array();
  for (const Weight& weight : weights_) {
    weights.push_back({{"name", weight.entry.name},
                       {"dtype", weight.entry.data_type},
                       {"shape", weight.entry.shape},
                       {"offset", weight.offset},
                       {"size", weight.size}});
  }
  return json{{"models", std::move(models)}, {"weights", std::move(weights)}}.dump();
}

// Write is const and may be called more than once. Each call runs every weight source again.
bool PackWriter::Write(const ByteSink& sink, std::string* error) const {
  // The check of weight names waits until Write, so models and weights may be added in any order.
  if (models_.empty()) return Refuse(error, "a pack needs at least one model");
  std::unordered_set<std::string> known;
  for (const Weight& weight : weights_) known.insert(weight.entry.name);
  for (const ModelEntry& model : models_) {
    for (const std::string& name : model.weights) {
      if (known.count(name) == 0) {
        return Refuse(
            error, "model '" + model.name + "' uses weight '" + name + "', which was never added");
      }
    }
  }

  // The blob offset depends on the manifest's length, so the manifest has to be built before the
  // header.
  const std::vector<uint8_t> prologue = Prologue(Manifest(), blob_size_);
  if (!sink(prologue.data(), prologue.size(), error)) return false;
  std::vector<uint8_t> buffer;
  for (const Weight& weight : weights_) {
    // Each weight is padded to the next boundary, so the following one starts aligned.
    buffer.assign(AlignUp(weight.size, kAlignment), 0);
    if (!weight.source(buffer.data(), weight.size)) {
      return Refuse(error, "the source of weight '" + weight.entry.name + "' failed");
    }
    // The total written is the blob offset plus blob_size_: weight offsets are aligned, so each
    // AlignUp here adds exactly what AddWeight added to blob_size_.
    if (!sink(buffer.data(), buffer.size(), error)) return false;
  }
  return true;
}

// The sink keeps the raw pointer, so the vector must outlive it. It never fails and ignores its
// error argument.
ByteSink AppendTo(std::vector<uint8_t>* bytes) {
  return [bytes](const uint8_t* data, uint64_t size, std::string*) {
    bytes->insert(bytes->end(), data, data + size);
    return true;
  };
}

// Nothing is validated here. The blob is appended as given, and the header records blob.size() as
// its size.
std::vector<uint8_t> EncodePack(const std::string& manifest, const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> out = Prologue(manifest, blob.size());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

}  // namespace zr::pack
