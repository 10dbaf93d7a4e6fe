/*
 * Gives every decoder weight name the dimensions a shape implies, checks requested row ranges
 * against them, and refuses shapes the decoder cannot run. WeightDims parses layer names through
 * LayerRole and strips a bias suffix. Readers and RowsExist therefore derive each tensor's size
 * from one place.
 */
#include "sources/checkpoint.h"

#include <cstring>

#include "dnn/decoder_format.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The role of "blk.<i>.<role>" when i is a layer of the shape, or "".
std::string LayerRole(const DecoderShape& shape, const std::string& name) {
  if (name.rfind("blk.", 0) != 0) return "";
  const size_t dot = name.find('.', 4);
  if (dot == std::string::npos) return "";
  const std::string index = name.substr(4, dot - 4);
  // At most nine digits keeps stoll in range; an empty, longer or non-numeric index is not a layer
  // name.
  if (index.empty() || index.size() > 9 ||
      index.find_first_not_of("0123456789") != std::string::npos)
    return "";
  // Example: "blk.3.attn_q" in a 2-layer shape yields "", so WeightDims returns {0, 0}.
  if (std::stoll(index) >= shape.layers) return "";
  return name.substr(dot + 1);
}

}  // namespace

DecoderCheckpoint::Dims WeightDims(const DecoderShape& s, const std::string& name) {
  // Example: 8 heads of size 64 give qd 512; 2 key-value heads of size 64 give kvd 128.
  const int64_t qd = s.heads * s.head_dim;
  const int64_t kvd = s.kv_heads * s.head_dim;
  if (name == fmtd::kTokenEmbd || name == fmtd::kOutput) return {s.vocab, s.hidden};
  if (name == fmtd::kOutputNorm) return {s.hidden, 1};
  std::string role = LayerRole(s, name);
  const bool bias = EndsWith(role, fmtd::kBiasSuffix);
  if (bias) role.resize(role.size() - std::strlen(fmtd::kBiasSuffix));
  DecoderCheckpoint::Dims dims{0, 0};
  if (role == fmtd::kAttnNorm || role == fmtd::kFfnNorm) {
    dims = {s.hidden, 1};
  } else if (role == fmtd::kAttnQ) {
    dims = {qd, s.hidden};
  } else if (role == fmtd::kAttnK || role == fmtd::kAttnV) {
    dims = {kvd, s.hidden};
  } else if (role == fmtd::kAttnOutput) {
    dims = {s.hidden, qd};
  } else if (role == fmtd::kFfnGate || role == fmtd::kFfnUp) {
    dims = {s.ffn, s.hidden};
  } else if (role == fmtd::kFfnDown) {
    dims = {s.hidden, s.ffn};
  }
  // A bias of a known matrix is a vector of its rows, [rows][1]; an unknown role stays {0, 0}.
  if (bias) dims.cols = dims.rows == 0 ? 0 : 1;
  return dims;
}

bool RowsExist(const DecoderShape& shape, const std::string& name, int64_t row0, int64_t count,
               bool held, std::string* error) {
  // A tensor the source lacks fails, and so do a negative start or count and a range past the
  // tensor's rows; count 0 inside the tensor succeeds.
  if (held && row0 >= 0 && count >= 0 && row0 + count <= WeightDims(shape, name).rows) return true;
  *error = "checkpoint has no rows " + std::to_string(row0) + " to " +
           std::to_string(row0 + count) + " of '" + name + "'";
  return false;
}

std::string CheckShape(const DecoderShape& s) {
  const std::pair<const char*, int64_t> dims[] = {
      {"hidden size", s.hidden},   {"layer count", s.layers},
      {"head count", s.heads},     {"key-value head count", s.kv_heads},
      {"head size", s.head_dim},   {"feed-forward size", s.ffn},
      {"vocabulary size", s.vocab}};
  for (const auto& [what, value] : dims) {
    if (value < 1 || value > zr::pack::transformer::kMaxDimension) {
      return std::string(what) + " " + std::to_string(value) + " is not from 1 to " +
             std::to_string(zr::pack::transformer::kMaxDimension);
    }
  }
  // Runs after the range loop, so kv_heads is at least 1 and the modulo cannot divide by zero.
  if (s.heads % s.kv_heads != 0) {
    return "head count " + std::to_string(s.heads) +
           " is not a multiple of the key-value head count " + std::to_string(s.kv_heads);
  }
  if (s.head_dim % 2 != 0)
    return "head size " + std::to_string(s.head_dim) + " is odd: rotary positions need pairs";
  // The negated comparison also rejects NaN, which a plain <= 0 test would let through.
  if (!(s.rope_theta > 0))
    return "rotary base " + std::to_string(s.rope_theta) + " is not positive";
  if (!(s.norm_eps > 0)) return "norm epsilon " + std::to_string(s.norm_eps) + " is not positive";
  return "";
}

}  // namespace torv::pack
