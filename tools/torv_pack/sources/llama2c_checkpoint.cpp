/*
 * Reads a llama2.c checkpoint by memory-mapping the file. Open parses the header, fills the shape,
 * checks the file size against the layout the header implies, and then records where each weight
 * lies. ReadRows copies float32 rows straight out of the mapping and reorders query and key rows
 * from adjacent rotary pairs to rotated halves. The mapping lasts until the checkpoint is
 * destroyed.
 */
#include "sources/llama2c_checkpoint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "dnn/decoder_format.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;

constexpr uint32_t kMagic = 0x616b3432;  // "ak42", written by llama2.c's export.py
// Version 1 weights start this many bytes into the file; version 0 weights follow only the seven
// int32 parameters.
constexpr uint64_t kVersion1Header = 256;
// llama2.c's run.c normalises with this epsilon and rotates with this base.
constexpr double kNormEps = 1e-5;
constexpr double kRopeTheta = 10000.0;

enum class RowMap { kSame, kPairsToHalves };

// Where one weight lies and how its rows are reordered.
struct Span {
  uint64_t offset;  // in floats from the start of the weights
  RowMap map;
};

class Llama2cCheckpoint final : public DecoderCheckpoint {
 public:
  ~Llama2cCheckpoint() override {
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  const DecoderShape& Shape() const override { return shape_; }

  bool ReadRows(const std::string& name, int64_t row0, int64_t count, float* out,
                std::string* error) const override {
    const auto it = spans_.find(name);
    if (!RowsExist(shape_, name, row0, count, it != spans_.end(), error)) return false;
    const Dims dims = WeightDims(shape_, name);
    for (int64_t r = 0; r < count; ++r) {
      // Each source row starts (offset + row × cols) floats past weights_, at 4 bytes per float.
      const int64_t row = SourceRow(it->second.map, row0 + r);
      std::memcpy(out + r * dims.cols,
                  weights_ + (it->second.offset + static_cast<uint64_t>(row * dims.cols)) * 4,
                  static_cast<size_t>(dims.cols) * 4);
    }
    return true;
  }

  bool Open(const std::string& path, std::string* error);

 private:
  // Row t of a head rotating halves is row 2t (first half) or 2(t - D/2) + 1 of the same head
  // rotating adjacent pairs.
  int64_t SourceRow(RowMap map, int64_t row) const {
    if (map == RowMap::kSame) return row;
    const int64_t d = shape_.head_dim;
    const int64_t t = row % d;
    // Example with d 8: tensor row 13 is t 5 of head 1 and is read from row 8 + 2×1+1 = 11.
    return row - t + (t < d / 2 ? 2 * t : 2 * (t - d / 2) + 1);
  }

  void Layout(int32_t version, bool shared, uint64_t seq_len, bool record, uint64_t* total);

  DecoderShape shape_;
  void* map_ = nullptr;
  uint64_t size_ = 0;
  const uint8_t* weights_ = nullptr;
  std::unordered_map<std::string, Span> spans_;
};

// a + b and a × b, or kTooMany when the result does not fit: no file holds that many floats.
constexpr uint64_t kTooMany = std::numeric_limits<uint64_t>::max();
uint64_t Plus(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // Saturates: Plus of kTooMany with anything stays kTooMany, so one overflow carries through to
  // the total.
  return __builtin_add_overflow(a, b, &sum) ? kTooMany : sum;
}
uint64_t Times(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kTooMany : product;
}

// *total becomes the float count the file must hold (kTooMany when beyond any file). With
// `record`, also records where each tensor lies, in the order the exporter wrote them: a pass
// made only once the count matches the file, since a header may claim millions of layers.
void Llama2cCheckpoint::Layout(int32_t version, bool shared, uint64_t seq_len, bool record,
                               uint64_t* total) {
  const auto e = static_cast<uint64_t>(shape_.hidden);
  const auto layers = static_cast<uint64_t>(shape_.layers);
  const auto qd = static_cast<uint64_t>(shape_.heads * shape_.head_dim);
  const auto kvd = static_cast<uint64_t>(shape_.kv_heads * shape_.head_dim);
  const auto f = static_cast<uint64_t>(shape_.ffn);
  const auto v = static_cast<uint64_t>(shape_.vocab);
  uint64_t at = 0;
  auto put = [&](const std::string& name, uint64_t floats, RowMap map = RowMap::kSame) {
    // Only the recording pass stores positions; both passes advance at identically.
    if (record) spans_[name] = {at, map};
    at = Plus(at, floats);
  };
  auto per_layer = [&](const char* role, uint64_t floats, RowMap map = RowMap::kSame) {
    if (!record) {
      // The counting pass multiplies instead of looping, so a header claiming a huge layer count
      // costs nothing.
      at = Plus(at, Times(layers, floats));
      return;
    }
    for (uint64_t i = 0; i < layers; ++i)
      put(fmtd::LayerWeight(static_cast<int64_t>(i), role), floats, map);
  };
  // Version 0 stores the embeddings and attention norms first, with the ffn and final norms later.
  // Version 1 puts all norms, then the embeddings, ahead of the matrices.
  if (version == 0) {
    put(fmtd::kTokenEmbd, v * e);
    per_layer(fmtd::kAttnNorm, e);
  } else {
    per_layer(fmtd::kAttnNorm, e);
    per_layer(fmtd::kFfnNorm, e);
    put(fmtd::kOutputNorm, e);
    put(fmtd::kTokenEmbd, v * e);
  }
  // Only query and key rows are reordered, since only they are rotated.
  per_layer(fmtd::kAttnQ, qd * e, RowMap::kPairsToHalves);
  per_layer(fmtd::kAttnK, kvd * e, RowMap::kPairsToHalves);
  per_layer(fmtd::kAttnV, kvd * e);
  per_layer(fmtd::kAttnOutput, e * qd);
  if (version == 0) per_layer(fmtd::kFfnNorm, e);
  per_layer(fmtd::kFfnGate, f * e);
  per_layer(fmtd::kFfnDown, e * f);
  per_layer(fmtd::kFfnUp, f * e);
  if (version == 0) {
    put(fmtd::kOutputNorm, e);
    // The old rotary tables, unused.
    at = Plus(at, Times(seq_len, static_cast<uint64_t>(shape_.head_dim)));
  }
  // An unshared classifier comes last.
  if (!shared) put(fmtd::kOutput, v * e);
  *total = at;
}

bool Llama2cCheckpoint::Open(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // Fewer than 28 bytes cannot hold even the version 0 parameters, so mmap is not tried. The
  // mapping stays valid after the descriptor is closed.
  map_ = size_ >= 28 ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (map_ == nullptr || map_ == MAP_FAILED) {
    map_ = nullptr;
    *error = "'" + path + "' is too short or cannot be mapped for a llama2.c checkpoint";
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(map_);
  uint32_t magic;
  // A first word other than kMagic means version 0, whose parameters start at byte 0.
  std::memcpy(&magic, bytes, 4);
  int32_t version = 0;
  uint64_t header = 7 * 4;
  const uint8_t* params = bytes;
  if (magic == kMagic) {
    std::memcpy(&version, bytes + 4, 4);
    if (version != 1) {
      *error = "llama2.c checkpoint version " + std::to_string(version) +
               " is not supported (versions 0 and 1 hold float32 weights)";
      return false;
    }
    header = kVersion1Header;
    params = bytes + 8;
    if (size_ < header) {
      *error = "'" + path + "' is shorter than a version 1 header";
      return false;
    }
  }
  int32_t p[7];
  std::memcpy(p, params, sizeof(p));
  // In version 0 a negative vocabulary size marks an unshared classifier. Version 1 keeps this
  // flag in the byte right after the seven parameters, at offset 36.
  bool shared = p[5] > 0;
  if (version == 1) shared = bytes[8 + sizeof(p)] != 0;
  shape_.architecture = "llama2.c";
  shape_.hidden = p[0];
  shape_.ffn = p[1];
  shape_.layers = p[2];
  shape_.heads = p[3];
  shape_.kv_heads = p[4];
  shape_.vocab = p[5] < 0 ? -static_cast<int64_t>(p[5]) : p[5];
  shape_.head_dim = shape_.heads > 0 ? shape_.hidden / shape_.heads : 0;
  shape_.rope_theta = kRopeTheta;
  shape_.norm_eps = kNormEps;
  shape_.tied_embeddings = shared;
  // Checked before CheckShape because head_dim came from truncating division: dim 100 with 3 heads
  // would give 33.
  if (shape_.heads < 1 || shape_.hidden % shape_.heads != 0) {
    *error = "llama2.c header: dim " + std::to_string(p[0]) + " is not a multiple of n_heads " +
             std::to_string(p[3]);
    return false;
  }
  const std::string problem = CheckShape(shape_);
  if (!problem.empty() || p[6] < 1) {
    *error = "llama2.c header: " +
             (problem.empty() ? "seq_len " + std::to_string(p[6]) + " is not positive" : problem);
    return false;
  }
  uint64_t floats = 0;
  // This pass only counts, so the exact-size check runs before any per-layer span is stored.
  Layout(version, shared, static_cast<uint64_t>(p[6]), false, &floats);
  // Example: a version 0 file must hold exactly 28 + 4 × floats bytes; an overflow in either step
  // leaves needed at kTooMany.
  const uint64_t needed = Plus(header, Times(floats, 4));
  if (size_ != needed) {
    *error = "'" + path + "' holds " + std::to_string(size_) + " bytes; a version " +
             std::to_string(version) + " checkpoint of this shape holds " +
             (needed == kTooMany ? "more than any file" : std::to_string(needed));
    return false;
  }
  Layout(version, shared, static_cast<uint64_t>(p[6]), true, &floats);
  // Weights begin right after the header, whose size depends on the version.
  weights_ = bytes + header;
  return true;
}

}  // namespace

std::unique_ptr<DecoderCheckpoint> OpenLlama2cCheckpoint(const std::string& path,
                                                         std::string* error) {
  auto checkpoint = std::make_unique<Llama2cCheckpoint>();
  // A failed Open may leave the file mapped; the destructor unmaps it when checkpoint is released.
  if (!checkpoint->Open(path, error)) return nullptr;
  return checkpoint;
}

}  // namespace torv::pack
