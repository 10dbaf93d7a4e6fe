// libFuzzer target for the omni model's resource files. Every input is read as a mel filter bank
// of a few numbers, as a rotary table and as an embedding table of a few rows: each reader must
// refuse it or give exactly the values its shape asks for, never read or write past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lm_model/omni_model/resources.h"
#include "memory_file.h"

namespace {

namespace omni = torv::lm_model::omni;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  std::vector<std::vector<double>> bank;
  if (omni::LoadMelFiltersT(file.Path(), 3, 4, bank) == 0) {
    Check(bank.size() == 3);
    for (const auto& row : bank) Check(row.size() == 4);
  }
  omni::RotaryTable rotary;
  if (omni::LoadRotaryTable(file.Path(), 2, 4, rotary) == 0) {
    Check(rotary.values.size() == omni::RotaryTable::kAxes * 2 * 4);
    Check(std::memcmp(rotary.values.data(), data, rotary.values.size() * sizeof(float)) == 0);
  }
  omni::EmbeddingTable table;
  if (omni::LoadEmbeddingTable(file.Path(), 3, 2, table) == 0) {
    Check(table.values.size() == 6);
    std::vector<std::vector<float>> rows;
    Check(omni::EmbedLookup(table, {2, 0}, rows) == 0 && rows.size() == 2 && rows[0].size() == 2);
    Check(omni::EmbedLookup(table, {3}, rows) == -1 && rows.empty());
  }
  return 0;
}
