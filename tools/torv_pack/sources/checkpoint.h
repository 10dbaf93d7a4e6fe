// A decoder checkpoint as the pack builder reads it, whatever its source (a Hugging Face
// directory, a llama2.c file, random weights): the network's shape, and its tensors under the
// pack's weight names (dnn/decoder_format.h), row by row as float32 in the Hugging Face
// convention: matrices [out][in], rotary halves rotated against each other.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torv::pack {

struct DecoderShape {
  std::string architecture;
  int64_t hidden = 0, layers = 0, heads = 0, kv_heads = 0, head_dim = 0, ffn = 0, vocab = 0;
  double rope_theta = 10000.0;
  double norm_eps = 1e-6;
  bool tied_embeddings = false;
  bool qkv_bias = false;
  bool output_bias = false;  // attn_output carries a bias
};

// rows x cols of a tensor as a source reads it: matrices [out][in], vectors [n][1].
struct TensorDims {
  int64_t rows;
  int64_t cols;
};

class DecoderCheckpoint {
 public:
  virtual ~DecoderCheckpoint() = default;
  virtual const DecoderShape& Shape() const = 0;
  using Dims = TensorDims;
  // Rows [row0, row0 + count) of the named tensor into out (count * cols values); false with
  // *error set when the source cannot deliver them.
  virtual bool ReadRows(const std::string& name, int64_t row0, int64_t count, float* out,
                        std::string* error) const = 0;
};

// The dimensions of a weight name in a checkpoint of this shape, or {0, 0} for a name the
// decoder does not have.
DecoderCheckpoint::Dims WeightDims(const DecoderShape& shape, const std::string& name);

// Whether rows [row0, row0 + count) exist in the named tensor of the shape and the source holds
// the tensor; false with *error naming them otherwise.
bool RowsExist(const DecoderShape& shape, const std::string& name, int64_t row0, int64_t count,
               bool held, std::string* error);

// Refuses a shape the decoder cannot run: a message naming the first problem, or "".
std::string CheckShape(const DecoderShape& shape);

}  // namespace torv::pack
