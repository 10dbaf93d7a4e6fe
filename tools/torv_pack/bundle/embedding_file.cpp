/*
 * Streams the language model's token embedding rows from the checkpoint into one file through
 * WritePackFile. It works in blocks of about kBlockValues floats, so memory stays bounded whatever
 * the vocabulary size.
 */
#include "bundle/embedding_file.h"

#include <algorithm>
#include <vector>

#include "dnn/decoder_format.h"
#include "targets/weight_plan.h"

namespace torv::pack {
namespace {

// Rows read and written at a time: a few megabytes however wide the rows.
constexpr int64_t kBlockValues = int64_t{1} << 20;

}  // namespace

bool WriteEmbeddingFile(const DecoderCheckpoint& checkpoint, const std::string& path,
                        std::string* error) {
  const DecoderShape& shape = checkpoint.Shape();
  // With hidden 896 a block is 1048576 / 896 = 1170 rows; a row wider than 2^20 floats still gives
  // one row per block.
  const int64_t rows_per_block = std::max<int64_t>(1, kBlockValues / shape.hidden);
  return WritePackFile(
      path,
      [&](const zr::pack::ByteSink& sink, std::string* failure) {
        std::vector<float> block;
        for (int64_t row = 0; row < shape.vocab; row += rows_per_block) {
          // The last block is short: with vocab 151674 and 1170 rows per block, it starts at row
          // 150930 and holds 744 rows.
          const int64_t count = std::min(rows_per_block, shape.vocab - row);
          block.resize(static_cast<size_t>(count * shape.hidden));
          if (!checkpoint.ReadRows(zr::pack::decoder::kTokenEmbd, row, count, block.data(),
                                   failure) ||
              !sink(reinterpret_cast<const uint8_t*>(block.data()), block.size() * sizeof(float),
                    failure)) {
            // The first failed read or write ends the loop.
            return false;
          }
        }
        return true;
      },
      error);
}

}  // namespace torv::pack
