// The weights of a pack and how each one's bytes are made while the pack is written: float32
// tensors as their source gives them, and matrices converted to the pack's weight type
// (weight_encoding.h), each int8 matrix followed by its scales. A progress bar counts the bytes
// of all of them. Every pack target of torv-pack plans its weights here.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnn/pack_writer.h"
#include "progress.h"
#include "weight_encoding.h"

namespace torv::pack {

class WeightPlan {
 public:
  // A float32 weight of this shape, dims.rows x dims.cols values as `read` gives them.
  void Floats(const std::string& name, std::vector<uint64_t> shape, TensorDims dims,
              RowReader read);
  // A float32 vector of n values, read as n rows of one.
  void Vector(const std::string& name, int64_t n, RowReader read);
  // A matrix of dims (rows = output features) in `type`, as column panels or as rows; an int8
  // matrix adds "<name>.scale".
  void Matrix(const std::string& name, TensorDims dims, int32_t type, bool panels, RowReader read);

  // The names of the weights planned so far, in pack order.
  const std::vector<std::string>& Names() const { return names_; }

  // Streams the pack of these weights and models into sink, converting the weights as it goes;
  // false with *error naming what failed (an inconsistent entry, a weight's source, the sink).
  bool Stream(const std::vector<zr::pack::ModelEntry>& models, const zr::pack::ByteSink& sink,
              bool show_progress, std::string* error);

 private:
  struct Entry {
    zr::pack::WeightEntry weight;
    zr::pack::WeightSource source;
    uint64_t bytes;
  };

  void Add(Entry entry);

  std::vector<Entry> entries_;
  std::vector<std::string> names_;
  uint64_t total_ = 0;
  Progress* progress_ = nullptr;
  std::string error_;  // the source's message when a weight's source failed
};

// Writes a pack to path whole or not at all (through PATH.tmp, tools/common/atomic_file.h);
// stream(sink, error) makes its bytes.
bool WritePackFile(const std::string& path,
                   const std::function<bool(const zr::pack::ByteSink&, std::string*)>& stream,
                   std::string* error);

}  // namespace torv::pack
