// The vector kernels against the portable ones (the reference), on odd sizes, misaligned starts
// and partial panels; and the portable ones against the definitions where a value is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/fp16.h"
#include "kernels/kernels.h"

namespace {

using zr::kernels::Isa;
using zr::kernels::KernelTable;
using zr::kernels::kPanel;

std::vector<const KernelTable*> VectorTables() {
  std::vector<const KernelTable*> tables;
  for (const Isa isa : {Isa::kAvx2, Isa::kAvx512, Isa::kAvx512Vnni, Isa::kAmx, Isa::kNeon}) {
    if (const KernelTable* table = zr::kernels::ForIsa(isa)) tables.push_back(table);
  }
  return tables;
}

const KernelTable& Generic() { return *zr::kernels::ForIsa(Isa::kGeneric); }

std::vector<float> Random(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A k x n matrix in column panels of the given type, with a panel and row stride of its own.
struct PanelMatrix {
  std::vector<uint8_t> bytes;
  zr::kernels::Panels panels;
  std::vector<float> dense;  // [k][n], the values the panels hold
};

PanelMatrix MakePanels(int64_t k, int64_t n, int32_t type, int64_t k_stride, uint32_t seed) {
  const int64_t count = (n + kPanel - 1) / kPanel;
  const int64_t panel_stride = k * k_stride + 8;  // a gap between panels
  const size_t element =
      type == zr::kernels::kWeightF32 ? 4 : (type == zr::kernels::kWeightF16 ? 2 : 1);
  PanelMatrix m;
  m.bytes.assign(static_cast<size_t>(count * panel_stride) * element + 64, 0);
  m.dense.assign(static_cast<size_t>(k * n), 0.0f);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> f(-1.0f, 1.0f);
  // Start one element past an aligned address, so no load may assume alignment.
  uint8_t* base = m.bytes.data() + element;
  for (int64_t p = 0; p < count; ++p) {
    for (int64_t kk = 0; kk < k; ++kk) {
      for (int64_t c = 0; c < kPanel; ++c) {
        const int64_t at = p * panel_stride + kk * k_stride + c;
        float value;
        if (type == zr::kernels::kWeightF32) {
          value = f(rng);
          std::memcpy(base + at * 4, &value, 4);
        } else if (type == zr::kernels::kWeightF16) {
          const uint16_t h = zr::kernels::FloatToHalf(f(rng));
          value = zr::kernels::HalfToFloat(h);
          std::memcpy(base + at * 2, &h, 2);
        } else {
          const auto v = static_cast<int8_t>(q(rng));
          value = v;
          base[at] = static_cast<uint8_t>(v);
        }
        if (p * kPanel + c < n) m.dense[kk * n + p * kPanel + c] = value;
      }
    }
  }
  m.panels = {base, type, panel_stride, k_stride};
  return m;
}

struct MatMulCase {
  int64_t m, k, n;
  int32_t type;
  int64_t k_stride;
  bool scale, bias, accumulate;
};

class MatMulTest : public ::testing::TestWithParam<MatMulCase> {};

// Runs the product on panels [p_begin, p_end) of a y that starts filled with ones, so that the
// columns outside the range, and past n, must keep their ones.
std::vector<float> Product(const KernelTable& table, const MatMulCase& c, const PanelMatrix& b,
                           const std::vector<float>& x, const std::vector<float>& scale,
                           const std::vector<float>& bias, int64_t ldy, int64_t p_begin,
                           int64_t p_end, zr::kernels::QuantizedRows quantized = {}) {
  std::vector<float> y(static_cast<size_t>(c.m * ldy), 1.0f);
  zr::kernels::MatMulArgs a;
  a.x = x.data() + 1;  // misaligned
  a.ldx = c.k + 3;
  a.m = c.m;
  a.k = c.k;
  a.b = b.panels;
  a.n = c.n;
  a.col_scale = c.scale ? scale.data() : nullptr;
  a.bias = c.bias ? bias.data() : nullptr;
  a.y = y.data();
  a.ldy = ldy;
  a.accumulate = c.accumulate;
  a.quantized = quantized;
  table.matmul(a, p_begin, p_end);
  return y;
}

TEST_P(MatMulTest, GenericMatchesTheDefinitionAndVectorUnitsMatchGeneric) {
  const MatMulCase c = GetParam();
  const PanelMatrix b = MakePanels(c.k, c.n, c.type, c.k_stride, 7);
  const std::vector<float> x = Random(static_cast<size_t>(c.m * (c.k + 3) + 1), 11);
  const std::vector<float> scale = Random(static_cast<size_t>(c.n), 13, 0.5f, 2.0f);
  const std::vector<float> bias = Random(static_cast<size_t>(c.n), 17);
  const int64_t panels = (c.n + kPanel - 1) / kPanel;
  const int64_t ldy = panels * kPanel + 5;  // room past n that must stay untouched
  // Skip the first panel when there are several, to check that a range writes only itself.
  const int64_t p_begin = panels > 1 ? 1 : 0;

  const std::vector<float> reference =
      Product(Generic(), c, b, x, scale, bias, ldy, p_begin, panels);
  for (int64_t r = 0; r < c.m; ++r) {
    for (int64_t col = 0; col < ldy; ++col) {
      const float got = reference[r * ldy + col];
      if (col < p_begin * kPanel || col >= c.n) {
        ASSERT_EQ(got, 1.0f) << "row " << r << " column " << col << " outside the range changed";
        continue;
      }
      double want = 0.0;
      for (int64_t kk = 0; kk < c.k; ++kk) {
        want += static_cast<double>(x[1 + r * (c.k + 3) + kk]) * b.dense[kk * c.n + col];
      }
      if (c.scale) want *= scale[col];
      if (c.bias) want += bias[col];
      if (c.accumulate) want += 1.0;
      ASSERT_NEAR(got, want, 1e-4 * (1.0 + std::fabs(want)) * std::sqrt(double(c.k)))
          << "generic row " << r << " column " << col;
    }
  }
  // A unit may multiply int8 panels with 16-bit quantised rows: each input then errs by at most
  // half a step of its row's largest magnitude over 32767.
  auto quantisation_bound = [&](int64_t r, int64_t col) {
    if (c.type != zr::kernels::kWeightI8 || col >= c.n) return 0.0;
    double largest = 0, weights = 0;
    for (int64_t kk = 0; kk < c.k; ++kk) {
      largest = std::max(largest, std::fabs(double(x[1 + r * (c.k + 3) + kk])));
      weights += std::fabs(b.dense[kk * c.n + col]);
    }
    return largest / 65534.0 * weights * (c.scale ? scale[col] : 1.0);
  };
  for (const KernelTable* table : VectorTables()) {
    const std::vector<float> got = Product(*table, c, b, x, scale, bias, ldy, p_begin, panels);
    for (size_t i = 0; i < got.size(); ++i) {
      const auto r = static_cast<int64_t>(i) / ldy;
      const auto col = static_cast<int64_t>(i) % ldy;
      ASSERT_NEAR(got[i], reference[i],
                  2e-5 * (1.0 + std::fabs(reference[i])) * std::sqrt(double(c.k)) +
                      quantisation_bound(r, col))
          << zr::kernels::IsaName(table->isa) << " element " << i << " (row " << r << ", column "
          << col << ")";
    }
  }
}

constexpr int32_t kF32 = zr::kernels::kWeightF32;
constexpr int32_t kF16 = zr::kernels::kWeightF16;
constexpr int32_t kI8 = zr::kernels::kWeightI8;

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatMulTest,
    ::testing::Values(
        // One to four rows take the streaming road, more the tiled road with partial tiles.
        MatMulCase{1, 37, 45, kF32, kPanel, false, false, false},
        MatMulCase{1, 300, 96, kF16, kPanel, true, true, false},
        MatMulCase{1, 65, 33, kI8, kPanel, true, false, true},
        MatMulCase{2, 19, 64, kI8, kPanel, true, true, true},
        MatMulCase{3, 7, 70, kF16, kPanel, false, true, false},
        MatMulCase{4, 513, 40, kF32, kPanel, false, false, true},
        MatMulCase{5, 33, 31, kF32, kPanel, false, true, false},
        MatMulCase{13, 257, 100, kF16, kPanel, true, true, true},
        // Rows of one tile, which some units multiply by the stored panels directly: float16
        // values read in place (a row stride of their own) over two blocks of inputs, int8.
        MatMulCase{7, 300, 64, kF16, 4 * kPanel, false, true, true},
        MatMulCase{12, 45, 40, kI8, kPanel, true, false, false},
        MatMulCase{29, 600, 65, kI8, kPanel, true, true, false},
        MatMulCase{26, 70, 96, kF32, kPanel, true, false, true},
        // More panels than the streaming road finishes at a time.
        MatMulCase{1, 40, 32 * 40 + 5, kF16, kPanel, true, true, true},
        MatMulCase{3, 17, 32 * 33 + 1, kI8, kPanel, true, true, false},
        // Blocks of rows against int8 panels over several blocks of inputs, odd tails included.
        MatMulCase{40, 777, 100, kI8, kPanel, true, true, true},
        // So many rows that the blocked road takes the panels in groups of three, the last one
        // short, over several blocks of inputs.
        MatMulCase{600, 300, 200, kF16, kPanel, true, true, true},
        MatMulCase{600, 300, 200, kI8, kPanel, true, true, false},
        MatMulCase{700, 260, 150, kF32, kPanel, false, true, true},
        // Whole and partial tiles of 16 rows, k neither a multiple of 64 nor of 4, a row stride
        // of its own.
        MatMulCase{16, 64, 32, kI8, kPanel, false, false, false},
        MatMulCase{47, 131, 70, kI8, kPanel, true, true, true},
        MatMulCase{17, 301, 45, kI8, 2 * kPanel + 5, true, false, false},
        // A row stride of its own, as values read in place from a [keys][heads * dims] array.
        MatMulCase{1, 50, 20, kF32, 3 * kPanel + 4, false, false, false},
        MatMulCase{17, 45, 64, kF32, 2 * kPanel, false, false, true}),
    [](const ::testing::TestParamInfo<MatMulCase>& info) {
      const MatMulCase& c = info.param;
      return "m" + std::to_string(c.m) + "k" + std::to_string(c.k) + "n" + std::to_string(c.n) +
             "t" + std::to_string(c.type) + "s" + std::to_string(c.k_stride) +
             (c.scale ? "S" : "") + (c.bias ? "B" : "") + (c.accumulate ? "A" : "");
    });

// A tile unit's test inputs: panels, rows of very different magnitudes (so that quantised values
// span their whole range), column scales and biases, and an output with columns past the panels.
struct TileInputs {
  TileInputs(const MatMulCase& c, uint32_t seed)
      : b(MakePanels(c.k, c.n, c.type, c.k_stride, seed)),
        x(Random(static_cast<size_t>(c.m * (c.k + 3) + 1), seed + 1)),
        scale(Random(static_cast<size_t>(c.n), seed + 2, 0.5f, 2.0f)),
        bias(Random(static_cast<size_t>(c.n), seed + 3)),
        panels((c.n + kPanel - 1) / kPanel),
        ldy(panels * kPanel + 3) {
    for (int64_t r = 0; r < c.m; ++r) {
      for (int64_t kk = 0; kk < c.k + 3; ++kk)
        x[1 + r * (c.k + 3) + kk] *= std::ldexp(1.0f, r % 9 - 4);
    }
  }
  std::vector<float> Run(const KernelTable& table, const MatMulCase& c) const {
    return Product(table, c, b, x, scale, bias, ldy, 0, panels);
  }

  PanelMatrix b;
  std::vector<float> x, scale, bias;
  int64_t panels, ldy;
};

// The AMX unit computes int8 products from the VNNI unit's 16-bit rows, split into bytes: its
// products must be those of the VNNI unit bit for bit, whichever road (tile or fewer rows than a
// tile) a shape takes.
TEST(KernelsTest, AmxProductsEqualVnniProductsBitForBit) {
  const KernelTable* amx = zr::kernels::ForIsa(Isa::kAmx);
  const KernelTable* vnni = zr::kernels::ForIsa(Isa::kAvx512Vnni);
  if (amx == nullptr) GTEST_SKIP() << "this machine (or its kernel) offers no AMX tiles";
  ASSERT_NE(vnni, nullptr);
  const MatMulCase cases[] = {
      {15, 100, 40, kI8, kPanel, true, true, false},  // one row short of a tile
      {16, 1, 1, kI8, kPanel, false, false, false},
      {16, 256, 64, kI8, kPanel, true, true, true},
      {33, 257, 95, kI8, kPanel, true, false, true},
      {50, 515, 33, kI8, 3 * kPanel + 1, false, true, false},
      {128, 896, 130, kI8, kPanel, true, true, false},
      // Ten panels: groups of regrouped panels with a short last group, blocks of k with a tail.
      {40, 600, 295, kI8, kPanel, true, true, true},
      // Float panels, which the tile unit leaves to the VNNI unit.
      {20, 70, 50, kF32, kPanel, true, true, false},
  };
  for (const MatMulCase& c : cases) {
    const TileInputs in(c, 23);
    const std::vector<float> want = in.Run(*vnni, c);
    const std::vector<float> got = in.Run(*amx, c);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "m " << c.m << " k " << c.k << " n " << c.n << " element " << i;
    }
  }
}

// Rows quantised once by the caller (in two ranges, as threads share them out) give the products
// that the units give when they quantise the rows themselves, bit for bit; units that multiply
// floats quantise nothing.
// The AMX unit multiplies float16 panels as sums of bfloat16 parts, leaving out the product of the
// rows' and weights' low parts: every term errs by at most 2^-15 of itself, and the float32 sums
// by their own rounding. Rows of very different magnitudes, one row short of a tile and more,
// blocks of k with a tail, a row stride of its own, and columns past n untouched.
TEST(KernelsTest, AmxHalfProductsStayWithinTheSplitBound) {
  const KernelTable* amx = zr::kernels::ForIsa(Isa::kAmx);
  if (amx == nullptr) GTEST_SKIP() << "this machine (or its kernel) offers no AMX tiles";
  const MatMulCase cases[] = {
      {16, 1, 1, kF16, kPanel, false, false, false},
      {17, 70, 50, kF16, kPanel, true, true, false},
      {33, 257, 95, kF16, 3 * kPanel + 1, false, true, true},
      {128, 896, 130, kF16, kPanel, true, true, false},
  };
  for (const MatMulCase& c : cases) {
    const TileInputs in(c, 41);
    const std::vector<float> got = in.Run(*amx, c);
    for (int64_t r = 0; r < c.m; ++r) {
      for (int64_t col = 0; col < in.ldy; ++col) {
        const float value = got[static_cast<size_t>(r * in.ldy + col)];
        if (col >= c.n) {
          ASSERT_EQ(value, 1.0f) << "row " << r << " column " << col << " past n changed";
          continue;
        }
        double want = 0.0, size = 0.0;
        for (int64_t kk = 0; kk < c.k; ++kk) {
          const double term = double(in.x[1 + r * (c.k + 3) + kk]) * in.b.dense[kk * c.n + col];
          want += term;
          size += std::fabs(term);
        }
        const double s = c.scale ? in.scale[col] : 1.0;
        want = want * s + (c.bias ? in.bias[col] : 0.0) + (c.accumulate ? 1.0 : 0.0);
        const double bound =
            (std::ldexp(1.0, -15) + double(c.k) * std::ldexp(1.0, -24)) * size * s +
            std::ldexp(1.0, -23) * (1.0 + std::fabs(want));
        ASSERT_NEAR(value, want, bound)
            << "m " << c.m << " k " << c.k << " n " << c.n << " row " << r << " column " << col;
      }
    }
  }
}

TEST(KernelsTest, RowsQuantisedByTheCallerGiveTheSameProducts) {
  for (const KernelTable* t : VectorTables()) {
    const bool integer_unit = t->isa == Isa::kAvx512Vnni || t->isa == Isa::kAmx;
    EXPECT_EQ(t->quantize_rows != nullptr, integer_unit) << zr::kernels::IsaName(t->isa);
    if (t->quantize_rows == nullptr) continue;
    for (const MatMulCase& c : {MatMulCase{40, 600, 295, kI8, kPanel, true, true, true},
                                MatMulCase{17, 301, 45, kI8, 2 * kPanel + 5, true, false, false},
                                MatMulCase{600, 300, 200, kI8, kPanel, false, true, false}}) {
      const PanelMatrix b = MakePanels(c.k, c.n, c.type, c.k_stride, 41);
      const std::vector<float> x = Random(static_cast<size_t>(c.m * (c.k + 3) + 1), 43);
      const std::vector<float> scale = Random(static_cast<size_t>(c.n), 47, 0.5f, 2.0f);
      const std::vector<float> bias = Random(static_cast<size_t>(c.n), 53);
      const int64_t panels = (c.n + kPanel - 1) / kPanel;
      const int64_t ldy = panels * kPanel + 3;
      std::vector<int16_t> values(static_cast<size_t>(zr::kernels::QuantizedValueCount(c.m, c.k)));
      std::vector<float> scales(static_cast<size_t>(zr::kernels::QuantizedScaleCount(c.m, c.k)));
      const int64_t split = c.m / 3;
      for (const auto& [r0, r1] : {std::pair<int64_t, int64_t>{split, c.m}, {0, split}}) {
        t->quantize_rows(x.data() + 1, c.k + 3, c.m, c.k, r0, r1, values.data(), scales.data());
      }
      const std::vector<float> want = Product(*t, c, b, x, scale, bias, ldy, 1, panels);
      const std::vector<float> got =
          Product(*t, c, b, x, scale, bias, ldy, 1, panels, {values.data(), scales.data()});
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i])
            << zr::kernels::IsaName(t->isa) << " m " << c.m << " element " << i;
      }
    }
  }
}

// A unit may keep what it derives from one quantisation (its id) for the next ranges that read
// it; rows quantised anew into the same buffers, under a new id, must not meet what it kept.
TEST(KernelsTest, RowsOfEachQuantisationAreReadAsTheyAreNow) {
  const MatMulCase c{48, 520, 150, kI8, kPanel, true, true, false};
  const int64_t panels = (c.n + kPanel - 1) / kPanel;
  const int64_t ldy = panels * kPanel + 3;
  const PanelMatrix b = MakePanels(c.k, c.n, c.type, c.k_stride, 59);
  const std::vector<float> scale = Random(static_cast<size_t>(c.n), 61, 0.5f, 2.0f);
  const std::vector<float> bias = Random(static_cast<size_t>(c.n), 67);
  std::vector<std::vector<float>> xs;
  for (uint32_t seed : {71, 73, 79}) {
    xs.push_back(Random(static_cast<size_t>(c.m * (c.k + 3) + 1), seed));
  }
  for (const KernelTable* t : VectorTables()) {
    if (t->quantize_rows == nullptr) continue;
    // The products as the unit computes them from x, before any quantisation is given to it.
    std::vector<std::vector<float>> want;
    for (const std::vector<float>& x : xs) {
      want.push_back(Product(*t, c, b, x, scale, bias, ldy, 0, panels));
    }
    std::vector<int16_t> values(static_cast<size_t>(zr::kernels::QuantizedValueCount(c.m, c.k)));
    std::vector<float> scales(static_cast<size_t>(zr::kernels::QuantizedScaleCount(c.m, c.k)));
    for (size_t q = 0; q < xs.size(); ++q) {
      const std::vector<float>& x = xs[q];
      t->quantize_rows(x.data() + 1, c.k + 3, c.m, c.k, 0, c.m, values.data(), scales.data());
      const zr::kernels::QuantizedRows rows{values.data(), scales.data(), q + 1};
      // The first two panels, then the rest, as two ranges of one thread.
      std::vector<float> got = Product(*t, c, b, x, scale, bias, ldy, 0, 2, rows);
      const std::vector<float> rest = Product(*t, c, b, x, scale, bias, ldy, 2, panels, rows);
      for (int64_t r = 0; r < c.m; ++r) {
        std::copy(rest.begin() + r * ldy + 2 * kPanel, rest.begin() + (r + 1) * ldy,
                  got.begin() + r * ldy + 2 * kPanel);
      }
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[q][i])
            << zr::kernels::IsaName(t->isa) << " quantisation " << q + 1 << " element " << i;
      }
    }
  }
}

// Element-wise kernels: every vector unit against generic, over lengths that leave tails.
constexpr int64_t kLengths[] = {1, 7, 16, 31, 64, 131};

template <typename Fn>
void ForEachLength(Fn fn) {
  for (const int64_t n : kLengths) fn(n);
}

TEST(KernelsTest, RowKernelsOfVectorUnitsMatchGeneric) {
  for (const KernelTable* t : VectorTables()) {
    const std::string isa = zr::kernels::IsaName(t->isa);
    ForEachLength([&](int64_t n) {
      const std::vector<float> x = Random(static_cast<size_t>(n) + 1, 3, -6.0f, 6.0f);
      const std::vector<float> w = Random(static_cast<size_t>(n), 5);
      std::vector<float> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
      Generic().rms_norm(x.data() + 1, w.data(), n, 1e-6f, want.data());
      t->rms_norm(x.data() + 1, w.data(), n, 1e-6f, got.data());
      for (int64_t i = 0; i < n; ++i)
        ASSERT_NEAR(got[i], want[i], 1e-5f) << isa << " rms_norm " << n;

      Generic().swiglu(x.data() + 1, w.data(), n, want.data());
      t->swiglu(x.data() + 1, w.data(), n, got.data());
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-6f * (1 + std::fabs(want[i]))) << isa << " swiglu " << n;
      }
      ASSERT_EQ(t->max(x.data() + 1, n), Generic().max(x.data() + 1, n)) << isa << " max " << n;

      std::vector<float> e1(x.begin() + 1, x.end()), e2 = e1;
      const float s1 = Generic().exp_sum(e1.data(), n, 2.5f);
      const float s2 = t->exp_sum(e2.data(), n, 2.5f);
      ASSERT_NEAR(s2, s1, 1e-6f * s1) << isa << " exp_sum " << n;
      for (int64_t i = 0; i < n; ++i)
        ASSERT_NEAR(e2[i], e1[i], 3e-7f * e1[i]) << isa << " exp " << n;

      Generic().scale_add(x.data() + 1, 0.3f, w.data(), n, want.data());
      t->scale_add(x.data() + 1, 0.3f, w.data(), n, got.data());
      for (int64_t i = 0; i < n; ++i) ASSERT_FLOAT_EQ(got[i], want[i]) << isa << " scale_add " << n;
    });
  }
}

// LayerNorm: every unit against the definition in double precision (rows whose mean lies far
// from zero, as a transformer's do), and each vector unit against the portable one.
TEST(KernelsTest, LayerNormOfEveryUnitMatchesTheDefinition) {
  std::vector<const KernelTable*> tables = VectorTables();
  tables.push_back(&Generic());
  ForEachLength([&](int64_t n) {
    const std::vector<float> x = Random(static_cast<size_t>(n) + 1, 31, -2.0f, 8.0f);
    const std::vector<float> w = Random(static_cast<size_t>(n), 33, 0.5f, 1.5f);
    const std::vector<float> b = Random(static_cast<size_t>(n), 35);
    double mean = 0, variance = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[1 + i];
    mean /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) variance += (x[1 + i] - mean) * (x[1 + i] - mean);
    variance /= static_cast<double>(n);
    std::vector<float> generic(static_cast<size_t>(n));
    Generic().layer_norm(x.data() + 1, w.data(), b.data(), n, 1e-5f, generic.data());
    for (const KernelTable* t : tables) {
      std::vector<float> got(static_cast<size_t>(n) + 1, 7.0f);
      t->layer_norm(x.data() + 1, w.data(), b.data(), n, 1e-5f, got.data());
      const std::string isa = zr::kernels::IsaName(t->isa);
      for (int64_t i = 0; i < n; ++i) {
        const double want = (x[1 + i] - mean) / std::sqrt(variance + 1e-5) * w[i] + b[i];
        ASSERT_NEAR(got[i], want, 1e-5 * (1 + std::fabs(want))) << isa << " n " << n << " at " << i;
        ASSERT_NEAR(got[i], generic[i], 4e-6f * (1 + std::fabs(generic[i])))
            << isa << " against generic, n " << n << " at " << i;
      }
      ASSERT_EQ(got[n], 7.0f) << isa << " wrote past the row";
    }
  });
}

// GELU of every unit against x / 2 * (1 + erf(x / sqrt(2))) in double precision, from the far
// negative tail (where it vanishes) to where it is x, with lengths that leave tails, in place.
TEST(KernelsTest, GeluOfEveryUnitMatchesTheDefinition) {
  std::vector<float> x = Random(131, 37, -12.0f, 12.0f);
  const std::vector<float> edges = {0.0f,  -0.0f, 1e-30f, -1e-30f, 0.5f,  -0.5f, 3.0f,
                                    -3.0f, -9.0f, -20.0f, 30.0f,   -1e6f, 1e6f};
  x.insert(x.begin(), edges.begin(), edges.end());
  std::vector<const KernelTable*> tables = VectorTables();
  tables.push_back(&Generic());
  for (const KernelTable* t : tables) {
    ForEachLength([&](int64_t n) {
      std::vector<float> got(x.begin(), x.begin() + n);
      t->gelu(got.data(), n, got.data());
      for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        // The vector units' erf errs by 1.5e-7 at most (erf_poly.h), which GELU scales by x / 2;
        // float32 rounding of the factor and of exp adds about as much again (2.6e-7 |x| seen).
        ASSERT_NEAR(got[i], want, 5e-7 * std::fabs(v))
            << zr::kernels::IsaName(t->isa) << " gelu(" << v << "), n " << n;
      }
    });
  }
}

TEST(KernelsTest, RopeOfVectorUnitsMatchesGenericAndTheRotation) {
  for (const int64_t d : {2, 10, 64, 128, 34}) {
    const std::vector<float> v = Random(static_cast<size_t>(d), 21);
    std::vector<float> cos(static_cast<size_t>(d)), sin(static_cast<size_t>(d));
    for (int64_t i = 0; i < d; ++i) {
      const double angle = 0.37 * static_cast<double>(i % (d / 2) + 1);
      cos[i] = static_cast<float>(std::cos(angle));
      sin[i] = static_cast<float>(std::sin(angle));
    }
    std::vector<float> want = v;
    Generic().rope(want.data(), cos.data(), sin.data(), d);
    for (int64_t i = 0; i < d / 2; ++i) {
      // A rotation keeps each pair's length.
      const double before = v[i] * v[i] + v[i + d / 2] * v[i + d / 2];
      const double after = want[i] * want[i] + want[i + d / 2] * want[i + d / 2];
      ASSERT_NEAR(after, before, 1e-5) << "d " << d << " pair " << i;
      ASSERT_NEAR(want[i], v[i] * cos[i] - v[i + d / 2] * sin[i], 1e-6);
    }
    for (const KernelTable* t : VectorTables()) {
      std::vector<float> got = v;
      t->rope(got.data(), cos.data(), sin.data(), d);
      for (int64_t i = 0; i < d; ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-6f) << zr::kernels::IsaName(t->isa) << " d " << d;
      }
    }
  }
}

// Values that exercise rounding ties, saturation, NaN and the half subnormals.
std::vector<float> EdgeValues() {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          0.5f,
                          1.5f,
                          2.5f,
                          -2.5f,
                          -3.5f,
                          127.4f,
                          127.6f,
                          -128.6f,
                          300.0f,
                          -300.0f,
                          32767.5f,
                          40000.0f,
                          -40000.0f,
                          65504.0f,
                          65519.0f,
                          65520.0f,
                          1e9f,
                          -1e9f,
                          6e-8f,
                          3e-8f,
                          1e-5f,
                          -2e-7f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  // 73 values in all: a tail after the vector body of every unit, 4, 8 or 16 lanes wide.
  const std::vector<float> more = Random(46, 9, -70000.0f, 70000.0f);
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// Every unit against the definition, from float32 rows and from float16 rows: whole and partial
// blocks of rows and of values, rows further apart than their length, and a panel that starts
// dirty (its tail must be cleared).
TEST(KernelsTest, ToPanelTurnsRowsIntoAZeroPaddedColumnPanel) {
  struct Shape {
    int64_t n, d, ld;
  };
  for (const Shape shape : {Shape{32, 64, 128}, Shape{1, 64, 64}, Shape{17, 64, 130},
                            Shape{31, 40, 45}, Shape{5, 3, 7}, Shape{0, 16, 16}}) {
    const std::vector<float> rows = Random(static_cast<size_t>(kPanel * shape.ld + 1), 23);
    std::vector<uint16_t> halves(rows.size());
    std::transform(rows.begin(), rows.end(), halves.begin(), zr::kernels::FloatToHalf);
    std::vector<const KernelTable*> tables = VectorTables();
    tables.push_back(&Generic());
    for (const KernelTable* t : tables) {
      for (const bool half : {false, true}) {
        std::vector<float> panel(static_cast<size_t>(shape.d * kPanel + 1), 7.0f);
        if (half) {
          t->f16_to_panel(halves.data() + 1, shape.ld, shape.n, shape.d, panel.data());
        } else {
          t->to_panel(rows.data() + 1, shape.ld, shape.n, shape.d, panel.data());
        }
        for (int64_t i = 0; i < shape.d; ++i) {
          for (int64_t j = 0; j < kPanel; ++j) {
            const size_t at = static_cast<size_t>(1 + j * shape.ld + i);
            const float want =
                j >= shape.n ? 0.0f : (half ? zr::kernels::HalfToFloat(halves[at]) : rows[at]);
            ASSERT_EQ(panel[i * kPanel + j], want)
                << zr::kernels::IsaName(t->isa) << (half ? " float16" : " float32") << " n "
                << shape.n << " d " << shape.d << " at (" << i << ", " << j << ")";
          }
        }
        ASSERT_EQ(panel.back(), 7.0f) << zr::kernels::IsaName(t->isa) << " wrote past the panel";
      }
    }
  }
}

// Queries against float16 key rows where a cache keeps them, on every unit that offers it (the
// AVX-512 units must): groups of queries whole and split, blocks of keys whole and partial,
// values odd in number and more than one block of them, misaligned rows further apart than their
// length, and scores further apart than a row of them, whose gaps must stay untouched.
TEST(KernelsTest, RowScoresMultiplyQueriesByHalfKeyRows) {
  struct Shape {
    int64_t m, n, d;
  };
  int64_t units = 0;
  for (const KernelTable* t : VectorTables()) {
    const bool avx512 = t->isa == Isa::kAvx512 || t->isa == Isa::kAvx512Vnni || t->isa == Isa::kAmx;
    if (avx512) {
      ASSERT_NE(t->f16_row_scores, nullptr) << zr::kernels::IsaName(t->isa);
    }
    if (t->f16_row_scores == nullptr) continue;
    ++units;
    for (const Shape shape : {Shape{7, 1536, 64}, Shape{1, 1, 1}, Shape{9, 17, 3},
                              Shape{8, 16, 128}, Shape{14, 40, 300}, Shape{3, 15, 257}}) {
      const int64_t ld = shape.d + 5;
      const int64_t ldq = shape.d + 3;
      const int64_t lds = shape.n + 2;
      const std::vector<float> q = Random(static_cast<size_t>(shape.m * ldq + 1), 31);
      const std::vector<float> keys = Random(static_cast<size_t>(shape.n * ld + 1), 37);
      std::vector<uint16_t> halves(keys.size());
      std::transform(keys.begin(), keys.end(), halves.begin(), zr::kernels::FloatToHalf);
      std::vector<float> scores(static_cast<size_t>(shape.m * lds), 7.0f);
      t->f16_row_scores(q.data() + 1, ldq, shape.m, halves.data() + 1, ld, shape.n, shape.d,
                        scores.data(), lds);
      for (int64_t i = 0; i < shape.m; ++i) {
        for (int64_t j = 0; j < lds; ++j) {
          const float got = scores[static_cast<size_t>(i * lds + j)];
          if (j >= shape.n) {
            ASSERT_EQ(got, 7.0f) << zr::kernels::IsaName(t->isa) << " wrote a gap at " << i;
            continue;
          }
          double want = 0.0, size = 0.0;
          for (int64_t v = 0; v < shape.d; ++v) {
            const double term =
                static_cast<double>(q[static_cast<size_t>(1 + i * ldq + v)]) *
                zr::kernels::HalfToFloat(halves[static_cast<size_t>(1 + j * ld + v)]);
            want += term;
            size += std::fabs(term);
          }
          ASSERT_NEAR(got, want, 1e-6 * size + 1e-7)
              << zr::kernels::IsaName(t->isa) << " m " << shape.m << " n " << shape.n << " d "
              << shape.d << " at (" << i << ", " << j << ")";
        }
      }
    }
  }
  if (zr::kernels::ForIsa(Isa::kAvx512) != nullptr) {
    EXPECT_GT(units, 0);
  }
}

TEST(KernelsTest, ConversionsOfVectorUnitsMatchGenericBitForBit) {
  const std::vector<float> x = EdgeValues();
  const auto n = static_cast<int64_t>(x.size());
  std::vector<uint16_t> h_want(x.size()), h_got(x.size());
  std::vector<int8_t> i8_want(x.size()), i8_got(x.size());
  std::vector<int16_t> i16_want(x.size()), i16_got(x.size());
  std::vector<float> f_want(x.size()), f_got(x.size());
  Generic().f32_to_f16(x.data(), h_want.data(), n);
  Generic().f32_to_i8(x.data(), i8_want.data(), n, 1.0f, 3);
  Generic().f32_to_i16(x.data(), i16_want.data(), n, 0.5f, -2);
  for (const KernelTable* t : VectorTables()) {
    const std::string isa = zr::kernels::IsaName(t->isa);
    t->f32_to_f16(x.data(), h_got.data(), n);
    t->f32_to_i8(x.data(), i8_got.data(), n, 1.0f, 3);
    t->f32_to_i16(x.data(), i16_got.data(), n, 0.5f, -2);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(h_got[i], h_want[i]) << isa << " f32_to_f16 of " << x[i];
      ASSERT_EQ(i8_got[i], i8_want[i]) << isa << " f32_to_i8 of " << x[i];
      ASSERT_EQ(i16_got[i], i16_want[i]) << isa << " f32_to_i16 of " << x[i];
    }
    Generic().f16_to_f32(h_want.data(), f_want.data(), n);
    t->f16_to_f32(h_want.data(), f_got.data(), n);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(f_got[i], f_want[i]) << isa << " f16_to_f32";
    Generic().i8_to_f32(i8_want.data(), f_want.data(), n, 0.25f, 3);
    t->i8_to_f32(i8_want.data(), f_got.data(), n, 0.25f, 3);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(f_got[i], f_want[i]) << isa << " i8_to_f32";
    Generic().i16_to_f32(i16_want.data(), f_want.data(), n, 0.5f, -2);
    t->i16_to_f32(i16_want.data(), f_got.data(), n, 0.5f, -2);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(f_got[i], f_want[i]) << isa << " i16_to_f32";
  }
}

TEST(KernelsTest, QuantisationRoundsHalfToEvenAndSaturates) {
  const std::vector<float> x = {2.5f,   3.5f,    -2.5f,
                                200.0f, -200.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<int8_t> q(x.size());
  Generic().f32_to_i8(x.data(), q.data(), static_cast<int64_t>(x.size()), 1.0f, 0);
  EXPECT_EQ(q, (std::vector<int8_t>{2, 4, -2, 127, -128, -128}));
  std::vector<uint16_t> h(x.size());
  Generic().f32_to_f16(x.data(), h.data(), static_cast<int64_t>(x.size()));
  EXPECT_EQ(h[0], 0x4100u);  // 2.5 is exact in half
  EXPECT_EQ(h[5], 0xfbffu);  // NaN takes the lowest value
  const float big[] = {70000.0f, -1e30f};
  uint16_t hb[2];
  Generic().f32_to_f16(big, hb, 2);
  EXPECT_EQ(hb[0], 0x7bffu);
  EXPECT_EQ(hb[1], 0xfbffu);
}

TEST(KernelsTest, HalfConversionIsExactForEveryHalfValue) {
  for (uint32_t bits = 0; bits < 0x10000u; ++bits) {
    const auto h = static_cast<uint16_t>(bits);
    const float f = zr::kernels::HalfToFloat(h);
    if (std::isnan(f)) continue;
    ASSERT_EQ(zr::kernels::FloatToHalf(f), h) << "half 0x" << std::hex << bits;
  }
  // Halfway between the two smallest subnormals rounds to the even one.
  EXPECT_EQ(zr::kernels::FloatToHalf(1.5f * 5.9604645e-8f), 0x0002u);
  EXPECT_EQ(zr::kernels::FloatToHalf(2.5f * 5.9604645e-8f), 0x0002u);
  EXPECT_EQ(zr::kernels::FloatToHalf(65520.0f), 0x7c00u);
}

// Each unit exists only on its own architecture, and NEON on every AArch64 core (Advanced SIMD
// is part of the architecture), so an AArch64 build never passes the comparisons above by having
// no vector unit to compare; each table names its own instruction set.
TEST(KernelsTest, UnitsExistForTheirOwnArchitectureAndNameIt) {
  for (const Isa isa :
       {Isa::kGeneric, Isa::kAvx2, Isa::kAvx512, Isa::kAvx512Vnni, Isa::kAmx, Isa::kNeon}) {
    const KernelTable* table = zr::kernels::ForIsa(isa);
    if (table != nullptr) {
      EXPECT_EQ(table->isa, isa) << zr::kernels::IsaName(isa);
    }
#if defined(__aarch64__)
    EXPECT_EQ(table != nullptr, isa == Isa::kGeneric || isa == Isa::kNeon)
        << zr::kernels::IsaName(isa);
#else
    if (isa == Isa::kNeon) {
      EXPECT_EQ(table, nullptr);
    }
#endif
  }
}

// The units a Linux x86-64 machine offers follow from the features its kernel reports (the kernel
// reports AMX only when it manages the tile state): a unit the CPU runs must not be missing, nor
// one it lacks present.
TEST(KernelsTest, UnitsOfferedFollowTheFeaturesTheKernelReports) {
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no feature flags to compare with";
  std::istringstream words(line.substr(line.find(':') + 1));
  std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
  struct Unit {
    Isa isa;
    std::vector<std::string> needs;
  };
  const std::vector<std::string> avx2 = {"avx2", "fma", "f16c"};
  std::vector<std::string> avx512 = avx2;
  avx512.insert(avx512.end(), {"avx512f", "avx512bw", "avx512vl"});
  std::vector<std::string> vnni = avx512;
  vnni.push_back("avx512_vnni");
  std::vector<std::string> amx = vnni;
  amx.insert(amx.end(), {"avx512vbmi", "avx512_bf16", "amx_tile", "amx_int8", "amx_bf16"});
  for (const Unit& unit :
       {Unit{Isa::kGeneric, {}}, Unit{Isa::kAvx2, avx2}, Unit{Isa::kAvx512, avx512},
        Unit{Isa::kAvx512Vnni, vnni}, Unit{Isa::kAmx, amx}}) {
    const bool has = std::all_of(unit.needs.begin(), unit.needs.end(),
                                 [&](const std::string& f) { return flags.count(f) != 0; });
    EXPECT_EQ(zr::kernels::ForIsa(unit.isa) != nullptr, has) << zr::kernels::IsaName(unit.isa);
  }
#else
  GTEST_SKIP() << "feature flags are read from Linux on x86-64";
#endif
}

// ZR_HOST_ISA names a unit this machine runs (the test command runs this program again with it
// set): that unit serves, not the best one.
TEST(KernelsTest, ActiveTableIsTheUnitTheSwitchNames) {
  const char* wanted = std::getenv("ZR_HOST_ISA");
  if (wanted == nullptr || *wanted == '\0') GTEST_SKIP() << "ZR_HOST_ISA is not set";
  const std::string name = wanted;
  const KernelTable& active = zr::kernels::Active();
  for (const Isa isa : {Isa::kGeneric, Isa::kAvx2, Isa::kAvx512, Isa::kAvx512Vnni, Isa::kAmx}) {
    if (name == zr::kernels::IsaName(isa) && zr::kernels::ForIsa(isa) != nullptr) {
      EXPECT_EQ(active.isa, isa) << name;
    }
  }
}

TEST(KernelsTest, ActiveTableIsTheBestThisMachineRuns) {
  const KernelTable& active = zr::kernels::Active();
  const std::vector<const KernelTable*> vector = VectorTables();
  if (vector.empty()) {
    EXPECT_EQ(active.isa, Isa::kGeneric);
  } else {
    EXPECT_NE(active.isa, Isa::kGeneric) << "a vector unit runs here but was not chosen";
  }
}

}  // namespace
