/*
 * Loads model resource files. A text mel filter bank is parsed with strtod into a rows x cols
 * matrix. Binary float32 rotary and embedding tables are read from the start of their files, after
 * their size has been checked and before anything is allocated. EmbedLookup copies one table row
 * per token id. Each loader writes its output only after a full successful read.
 */
#include "lm_model/omni_model/resources.h"

#include <cstdlib>
#include <functional>

#include "common/regular_file.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// A number written with 17 significant digits and a separator takes at most 26 bytes; a bank file
// many times larger is no bank file, and is refused before it is read.
constexpr uint64_t kMaxBytesPerNumber = 64;

bool OpenResource(const std::string& path, common::RegularFile& file) {
  std::string error;
  if (!file.Open(path, error)) {
    TORV_LOG_ERROR(kTag, "Failed to open file: {} ({})", path, error);
    return false;
  }
  return true;
}

// The first count float32 values of the file at path. The size is checked before anything is
// allocated (the embedding table is the largest thing the model reads); too_short writes the
// caller's line, given the file's size, when the file holds fewer.
bool ReadLeadingFloats(const std::string& path, uint64_t count, std::vector<float>& values,
                       const std::function<void(uint64_t file_bytes)>& too_short) {
  common::RegularFile file;
  if (!OpenResource(path, file)) return false;
  const uint64_t bytes = count * sizeof(float);
  // A larger file is accepted; only its leading floats are read.
  if (file.size() < bytes) {
    too_short(file.size());
    return false;
  }
  std::vector<float> read(count);
  std::string error;
  if (!file.ReadAt(0, read.data(), bytes, error)) {
    TORV_LOG_ERROR(kTag, "{} cannot be read: {}", path, error);
    return false;
  }
  values = std::move(read);
  return true;
}

}  // namespace

int32_t LoadMelFiltersT(const std::string& path, int64_t rows, int64_t cols,
                        std::vector<std::vector<double>>& out) {
  if (rows <= 0 || cols <= 0) {
    TORV_LOG_ERROR(kTag, "a filter bank of {} x {} numbers cannot be read", rows, cols);
    return -1;
  }
  // For example, an 80 x 201 bank needs 16080 numbers, and a file of more than 16080 * 64 = 1 029
  // 120 bytes is refused.
  const uint64_t expected = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  std::string text;
  std::string error;
  if (!common::ReadRegularFile(path, text, error, expected * kMaxBytesPerNumber)) {
    TORV_LOG_ERROR(kTag, "Failed to open file: {} ({})", path, error);
    return -1;
  }
  std::vector<std::vector<double>> bank(rows, std::vector<double>(cols));
  uint64_t count = 0;
  const char* cursor = text.c_str();
  for (;;) {
    char* end = nullptr;
    // strtod skips leading whitespace. Parsing stops at the first text that does not start a
    // number, so what follows is ignored, but a shortfall is still reported below.
    const double value = std::strtod(cursor, &end);
    if (end == cursor) break;
    cursor = end;
    // Checked before storing, so count / cols never indexes past the last row.
    if (count == expected) {
      TORV_LOG_ERROR(kTag, "Too many elements in file! ({}: more than {} numbers)", path, expected);
      return -1;
    }
    // Filled row-major: with 201 columns, number 402 goes to row 2, column 0.
    bank[count / cols][count % cols] = value;
    ++count;
  }
  if (count < expected) {
    TORV_LOG_ERROR(kTag, "Not enough elements in file! ({}: {} numbers of {})", path, count,
                   expected);
    return -1;
  }
  out = std::move(bank);
  return 0;
}

int32_t LoadRotaryTable(const std::string& path, int64_t positions, int64_t width,
                        RotaryTable& out) {
  if (positions <= 0 || width <= 0) {
    TORV_LOG_ERROR(kTag, "Invalid target shape: {} positions of {} values", positions, width);
    return -1;
  }
  // Every one of the kAxes axes holds positions * width floats.
  const auto count = static_cast<uint64_t>(RotaryTable::kAxes * positions * width);
  std::vector<float> values;
  if (!ReadLeadingFloats(path, count, values, [&](uint64_t bytes) {
        TORV_LOG_ERROR(kTag, "File size mismatch. Expected bytes: {}, got: {} ({})",
                       count * sizeof(float), bytes, path);
      })) {
    return -1;
  }
  // Fields are set only after the read succeeds, so a failure leaves out untouched.
  out.positions = positions;
  out.width = width;
  out.values = std::move(values);
  return 0;
}

int32_t LoadEmbeddingTable(const std::string& path, int64_t rows, int64_t width,
                           EmbeddingTable& out) {
  if (rows <= 0 || width <= 0) {
    TORV_LOG_ERROR(kTag, "an embedding table of {} rows of {} values cannot be read", rows, width);
    return -1;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(width) * sizeof(float);
  std::vector<float> values;
  if (!ReadLeadingFloats(path, static_cast<uint64_t>(rows * width), values, [&](uint64_t bytes) {
        // bytes / row_bytes counts the whole rows present, which is the index of the first missing
        // row. With a width of 1024 (4096 bytes per row), a 10000-byte file reports row 2.
        TORV_LOG_ERROR(kTag, "Failed to read row {} of {}: the file holds {} bytes, the table {}",
                       bytes / row_bytes, path, bytes, rows * row_bytes);
      })) {
    return -1;
  }
  out.rows = rows;
  out.width = width;
  out.values = std::move(values);
  return 0;
}

int32_t EmbedLookup(const EmbeddingTable& table, const std::vector<int32_t>& ids,
                    std::vector<std::vector<float>>& out) {
  // The output is cleared first and filled only once every id is in range, so a bad id leaves it
  // empty.
  out.clear();
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (const int32_t id : ids) {
    if (id < 0 || id >= table.rows) {
      TORV_LOG_ERROR(kTag, "Token ID out of range in EmbedLookup: {} (the table has {} rows)", id,
                     table.rows);
      return -1;
    }
    const float* row = table.Row(id);
    rows.emplace_back(row, row + table.width);
  }
  out = std::move(rows);
  return 0;
}

}  // namespace torv::lm_model::omni
