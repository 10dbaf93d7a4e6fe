// libFuzzer target for the CPU embedding table's weight file. An input's first two bytes are the
// table's rows and row width, each a signed byte (so that zero and negative sizes come up); the
// rest is the file. Whatever they hold, the table must refuse the file or load it and then hand
// out rows of its own for ids within it, and nothing for ids outside it (the ids tried include
// the loaded floats themselves, NaN and infinities among them), without a crash or a sanitizer
// report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "memory_file.h"
#include "torv_components/cpu_embedding.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Where the rows' floats are summed, so that every one of them is read.
volatile float row_sum;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t vocab = static_cast<int8_t>(data[0]);
  const int32_t dim = static_cast<int8_t>(data[1]);
  const torv::fuzz::MemoryFile file(data + 2, size - 2);
  if (file.fd < 0) return 0;
  torv::torv_components::CpuEmbedding table(vocab, dim);
  if (table.Init(file.Path()) != 0) {
    Check(table.Forward(0) == nullptr);
    return 0;
  }
  Check(vocab > 0 && dim > 0 && size - 2 == static_cast<size_t>(vocab) * dim * sizeof(float));
  float sum = 0.0f;
  for (int32_t id = -1; id <= vocab; ++id) {
    const float* row = table.Forward(id);
    Check((row != nullptr) == (id >= 0 && id < vocab));
    for (int32_t i = 0; row != nullptr && i < dim; ++i) sum += row[i];
  }
  const float* first = table.Forward(0);
  std::vector<const float*> rows;
  if (table.Forward(std::vector<float>(first, first + dim), rows) == 0) {
    Check(rows.size() == static_cast<size_t>(dim));
    for (const float* row : rows) sum += row[dim - 1];
  } else {
    Check(rows.empty());
  }
  row_sum = sum;
  return 0;
}
