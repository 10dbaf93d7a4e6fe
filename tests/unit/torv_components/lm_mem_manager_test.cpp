// Typed tensor memory: copies and fills, half conversions, quantisation, SetValue and the
// element-type dispatch with its one failure message.
#include "torv_components/lm_mem_manager.h"

#include <dnn/zr_runtime.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <any>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace torv::torv_components {
namespace {

using testing::LogCapture;

// Reads the raw 16-bit pattern through the half's x member, so tests can compare exact encodings,
// such as the sign of zero or a NaN pattern, instead of values that would compare equal.
uint16_t Bits(half h) { return h.x; }

// Builds a half straight from a bit pattern, so sentinels and edge encodings can be planted
// without going through any float conversion.
half FromBits(uint16_t bits) {
  half h;
  h.x = bits;
  return h;
}

// Copies the float's object representation with memcpy, the well-defined way to reinterpret it;
// comparing these bits tells -0 from +0 and lets expected NaN or saturated results be checked
// exactly.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// ---- half conversions ------------------------------------------------------------------------

struct FloatToHalfCase {
  const char* name;
  float input;
  // The expected IEEE binary16 pattern after SetValue converts input.
  uint16_t bits;
};

class FloatToHalf : public ::testing::TestWithParam<FloatToHalfCase> {};

// SetValue with a held float is how the engine writes floats into half tensors.
TEST_P(FloatToHalf, SetValueRoundsToNearestEven) {
  // Each instantiated case arrives here; the lambda at the end of INSTANTIATE_TEST_SUITE_P names
  // each test after its case.
  const FloatToHalfCase& c = GetParam();
  // The slot starts at 0x1234, a pattern no case expects, so a SetValue that returned 0 without
  // writing would fail the comparison.
  half slot = FromBits(0x1234);
  ASSERT_EQ(SetValue(kFloat16, &slot, 0, std::any(c.input)), 0);
  EXPECT_EQ(Bits(slot), c.bits) << c.name << ": got 0x" << std::hex << Bits(slot);
}

// Worked ties: 1 + 2^-11 lies exactly halfway between 0x3C00 (1.0) and 0x3C01, and ties go to the
// even mantissa 0x3C00; 1 + 3·2^-11 lies halfway between 0x3C01 and 0x3C02 and goes to 0x3C02.
// 65520 is halfway between 65504 and the next step of 65536, which overflows, so it becomes
// infinity, while 65519 stays below that tie.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatToHalf,
    ::testing::Values(FloatToHalfCase{"one", 1.0f, 0x3C00},
                      FloatToHalfCase{"minus_zero", -0.0f, 0x8000},
                      FloatToHalfCase{"tie_rounds_down_to_even", 1.0f + 0x1p-11f, 0x3C00},
                      FloatToHalfCase{"tie_rounds_up_to_even", 1.0f + 3 * 0x1p-11f, 0x3C02},
                      FloatToHalfCase{"above_tie_rounds_up", 1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
                      FloatToHalfCase{"largest_finite", 65504.0f, 0x7BFF},
                      FloatToHalfCase{"just_below_overflow_tie", 65519.0f, 0x7BFF},
                      FloatToHalfCase{"overflow_tie_to_infinity", 65520.0f, 0x7C00},
                      FloatToHalfCase{"overflow_to_infinity", 1e6f, 0x7C00},
                      FloatToHalfCase{"negative_overflow", -1e6f, 0xFC00},
                      FloatToHalfCase{"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
                      FloatToHalfCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0x7E00},
                      FloatToHalfCase{"negative_nan", -std::numeric_limits<float>::quiet_NaN(),
                                      0xFE00},
                      FloatToHalfCase{"smallest_normal", 0x1p-14f, 0x0400},
                      FloatToHalfCase{"largest_subnormal", 1023 * 0x1p-24f, 0x03FF},
                      FloatToHalfCase{"smallest_subnormal", 0x1p-24f, 0x0001},
                      FloatToHalfCase{"subnormal_tie_to_even_zero", 0x1p-25f, 0x0000},
                      FloatToHalfCase{"subnormal_tie_to_even_two", 3 * 0x1p-25f, 0x0002},
                      FloatToHalfCase{"negative_subnormal", -5 * 0x1p-24f, 0x8005}),
    [](const auto& info) { return std::string(info.param.name); });

struct HalfToFloatCase {
  uint16_t bits;
  // Held as a double because every binary16 value, subnormals included, is exactly representable
  // in double.
  double value;
};

// Half to wider types is exact: CacheLogitsPpl reads half logits as doubles.
TEST(HalfToFloat, ReadsHalfExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exact equality is intended here: since the conversion is exact, 0x3555 must give
  // 0.333251953125 with no tolerance.
  const std::vector<HalfToFloatCase> cases = {{0x3C00, 1.0},
                                              {0x0001, std::ldexp(1.0, -24)},
                                              {0x03FF, 1023 * std::ldexp(1.0, -24)},
                                              {0x7BFF, 65504.0},
                                              {0xFBFF, -65504.0},
                                              {0x7C00, inf},
                                              {0xFC00, -inf},
                                              {0x3555, 0.333251953125},
                                              {0x8000, -0.0}};
  std::vector<half> row;
  for (const auto& c : cases) row.push_back(FromBits(c.bits));
  // The NaN goes last and outside cases because NaN never compares equal; it is checked with isnan
  // after the loop.
  row.push_back(FromBits(0x7E00));
  std::vector<std::vector<double>> out(1, std::vector<double>(row.size()));
  // One row, with the stride equal to the row length, so no padding is skipped and out[0][i]
  // matches row[i].
  ASSERT_EQ(CacheLogitsPpl(kFloat16, row.data(), 1, row.size(), row.size(), out), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[0][i], cases[i].value) << "bits 0x" << std::hex << cases[i].bits;
    // Needed because -0.0 == 0.0 compares true; only signbit proves 0x8000 gave negative zero.
    EXPECT_EQ(std::signbit(out[0][i]), std::signbit(cases[i].value));
  }
  EXPECT_TRUE(std::isnan(out[0].back()));
}

// ---- fills -----------------------------------------------------------------------------------

struct MemSetCase {
  int32_t code;
  int value;
  // Little-endian bytes, so this test assumes a little-endian host.
  std::vector<uint8_t> element;  // expected bytes of one filled element
};

// Half tensors receive the value converted to half (1 becomes 0x3C00, stored as 00 3C), while
// every other type is filled byte by byte with the value's low byte: 258 gives 0x02, 0x1AB gives
// 0xAB in all four bytes, and kInt64 with 1 gives 0x0101010101010101 rather than 1.
TEST(MemSet, FillsHalfWithTheValueAndOtherTypesByteWise) {
  const std::vector<MemSetCase> cases = {
      {kInt16, 1, {0x01, 0x01}},
      {kFloat16, 1, {0x00, 0x3C}},
      {kFloat16, -2, {0x00, 0xC0}},
      {kFloat16, 0, {0x00, 0x00}},
      {kUInt8, 258, {0x02}},
      {kInt8, -1, {0xFF}},
      {kInt32, 0x1AB, {0xAB, 0xAB, 0xAB, 0xAB}},
      {kFloat32, 0, {0, 0, 0, 0}},
      {kUInt16, 0x7F, {0x7F, 0x7F}},
      {kInt64, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const size_t size = c.element.size();
    // Six elements of 0xEE; MemSet(code, buffer, 2, value, 3) must fill elements 2, 3 and 4 only,
    // and the guards on both sides catch writes before the start index or past the count.
    std::vector<uint8_t> buffer(6 * size, 0xEE);
    ASSERT_EQ(MemSet(c.code, buffer.data(), 2, c.value, 3), 0);
    for (size_t e = 0; e < 6; ++e) {
      for (size_t b = 0; b < size; ++b) {
        const uint8_t expected = (e >= 2 && e < 5) ? c.element[b] : 0xEE;
        EXPECT_EQ(buffer[e * size + b], expected)
            << "code " << c.code << " value " << c.value << " element " << e << " byte " << b;
      }
    }
  }
}

TEST(MemSet, CountBelowOneWritesNothing) {
  // A count of zero or below returns 0 and writes nothing; a negative count must not be taken as a
  // huge unsigned size.
  for (int64_t count : {0, -1, -100}) {
    // 0x1111 is a half pattern that no fill in this test produces.
    std::vector<half> buffer(4, FromBits(0x1111));
    std::vector<int32_t> ints(4, 7);
    EXPECT_EQ(MemSet(kFloat16, buffer.data(), 0, 1, count), 0);
    EXPECT_EQ(MemSet(kInt32, ints.data(), 0, 0, count), 0);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(Bits(buffer[i]), 0x1111);
      EXPECT_EQ(ints[i], 7);
    }
  }
}

struct LowestCase {
  int32_t code;
  // Little-endian bytes of each type's lowest finite value: half 0xFBFF is -65504, float
  // 0xFF7FFFFF is the most negative finite float, and the unsigned types use zero.
  std::vector<uint8_t> element;  // little-endian bytes of the lowest value
};

// Built once and shared by the FillLowset and SetLowest tests, so both agree on one table.
const std::vector<LowestCase>& LowestCases() {
  static const std::vector<LowestCase> cases = {
      {kInt8, {0x80}},
      {kUInt8, {0x00}},
      {kFloat16, {0xFF, 0xFB}},
      {kInt16, {0x00, 0x80}},
      {kUInt16, {0x00, 0x00}},
      {kFloat32, {0xFF, 0xFF, 0x7F, 0xFF}},
      {kInt32, {0x00, 0x00, 0x00, 0x80}},
      {kInt64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  return cases;
}

// FillLowset takes only a count and always starts at element 0: a count of 3 fills elements 0 to 2
// and leaves element 3 at 0x5A, and a count of 0 writes nothing.
TEST(FillLowset, WritesTheLowestFiniteValueFromElementZero) {
  for (const auto& c : LowestCases()) {
    const size_t size = c.element.size();
    std::vector<uint8_t> buffer(4 * size, 0x5A);
    ASSERT_EQ(FillLowset(c.code, buffer.data(), 3), 0);
    for (size_t e = 0; e < 4; ++e) {
      for (size_t b = 0; b < size; ++b) {
        EXPECT_EQ(buffer[e * size + b], e < 3 ? c.element[b] : 0x5A)
            << "code " << c.code << " element " << e << " byte " << b;
      }
    }
    std::vector<uint8_t> untouched(2 * size, 0x5A);
    ASSERT_EQ(FillLowset(c.code, untouched.data(), 0), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(2 * size, 0x5A)) << "code " << c.code;
  }
}

TEST(SetLowest, WritesOnlyTheIndexedElement) {
  for (const auto& c : LowestCases()) {
    const size_t size = c.element.size();
    std::vector<uint8_t> buffer(3 * size, 0x5A);
    ASSERT_EQ(SetLowest(c.code, buffer.data(), 1), 0);
    std::vector<uint8_t> expected(3 * size, 0x5A);
    // The expected buffer holds the lowest value at byte offset size, which is element 1, with
    // guard bytes on both sides.
    std::copy(c.element.begin(), c.element.end(), expected.begin() + size);
    EXPECT_EQ(buffer, expected) << "code " << c.code;
  }
}

// ---- copies and addresses --------------------------------------------------------------------

TEST(MemCopy, CopiesCountElementsBetweenIndexes) {
  const std::vector<int32_t> src = {10, 11, 12, 13, 14, 15};
  std::vector<int32_t> dst(6, 0);
  // Arguments after the pointers are destination index, source index and count: dst[1] and dst[2]
  // receive src[3] and src[4], that is 13 and 14.
  ASSERT_EQ(MemCopyBothT(kInt32, dst.data(), src.data(), 1, 3, 2), 0);
  EXPECT_EQ(dst, (std::vector<int32_t>{0, 13, 14, 0, 0, 0}));
  // A zero count must leave the destination as it is and still succeed.
  ASSERT_EQ(MemCopyBothT(kInt32, dst.data(), src.data(), 0, 0, 0), 0);
  EXPECT_EQ(dst, (std::vector<int32_t>{0, 13, 14, 0, 0, 0}));
}

TEST(MemCopy, OnlyDstTAddressesTheSourceInBytes) {
  const std::vector<uint8_t> src = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint16_t> dst(4, 0xFFFF);
  // Three bytes from source byte 1 land at element 2 of a 16-bit tensor.
  ASSERT_EQ(MemCopyOnlyDstT(kUInt16, dst.data(), src.data(), 2, 1, 3), 0);
  std::vector<uint8_t> bytes(8);
  // Viewing the result as bytes shows byte 7, the other half of element 3, still at 0xFF, which
  // proves the count was taken as 3 bytes and not as 3 elements.
  std::memcpy(bytes.data(), dst.data(), 8);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 0xFF}));
}

TEST(MemMove, HandlesOverlappingRanges) {
  std::vector<int16_t> forward = {0, 1, 2, 3, 4, 5};
  // Destination index 1, source 0, count 4 on one buffer: elements 0 to 3 shift up by one. A
  // front-to-back element loop would smear the 0 and give {0, 0, 0, 0, 0, 5}.
  ASSERT_EQ(MemMove(kInt16, forward.data(), forward.data(), 1, 0, 4), 0);
  EXPECT_EQ(forward, (std::vector<int16_t>{0, 0, 1, 2, 3, 5}));
  std::vector<int16_t> backward = {0, 1, 2, 3, 4, 5};
  // The opposite overlap: elements 2 to 5 shift down to 0 to 3, and elements 4 and 5 keep their
  // old values.
  ASSERT_EQ(MemMove(kInt16, backward.data(), backward.data(), 0, 2, 4), 0);
  EXPECT_EQ(backward, (std::vector<int16_t>{2, 3, 4, 5, 4, 5}));
}

TEST(TypeSizeAndMovePtr, FollowTheElementSize) {
  const std::vector<std::pair<int32_t, int>> sizes = {{kInt8, 1},  {kUInt8, 1},  {kFloat16, 2},
                                                      {kInt16, 2}, {kUInt16, 2}, {kFloat32, 4},
                                                      {kInt32, 4}, {kInt64, 8}};
  // MovePtr starts from the middle of the array, so moves of +3 and -2 elements of up to 8 bytes
  // stay inside storage and both directions give valid pointers.
  alignas(8) char storage[64];
  for (const auto& [code, size] : sizes) {
    int got = 0;
    ASSERT_EQ(GetTensorTypeSize(code, got), 0);
    EXPECT_EQ(got, size) << "code " << code;
    void* moved = nullptr;
    ASSERT_EQ(MovePtr(code, moved, storage + 32, 3), 0);
    // MovePtr offsets by index times element size in bytes; for kInt64 with 3 that is 24 bytes.
    EXPECT_EQ(moved, storage + 32 + 3 * size) << "code " << code;
    ASSERT_EQ(MovePtr(code, moved, storage + 32, -2), 0);
    EXPECT_EQ(moved, storage + 32 - 2 * size) << "code " << code;
  }
}

struct LogitsOffsetCase {
  const char* name;
  int32_t code;
  uint64_t aligned_size;
  std::vector<uint32_t> shape;
  uint64_t offset;
};

// The cases fit stride = aligned_size / element size / product of all but the last dimension. For
// example, int16 with 8192 bytes gives 4096 elements, and the 1 × 4 leading rows give 1024. With
// no leading dimension the whole buffer is one row (400 / 4 = 100), and a zero leading dimension
// gives 0 instead of a division by zero.
TEST(GetLogitsOffset, GivesTheRowStrideIncludingPadding) {
  const std::vector<LogitsOffsetCase> cases = {
      {"padded_last_dimension", kInt16, 8192, {1, 4, 1000}, 1024},
      {"one_dimension_is_aligned_count", kInt16, 8192, {1000}, 4096},
      {"no_dimension_is_aligned_count", kFloat32, 400, {}, 100},
      {"unpadded_float_rows", kFloat32, 2 * 3 * 151936 * 4, {2, 3, 151936}, 151936},
      {"zero_dimension", kFloat16, 4096, {1, 0, 1024}, 0},
      {"int64_two_rows", kInt64, 8 * 2 * 64, {2, 64}, 64},
  };
  for (const auto& c : cases) {
    // Value-initialised so that unused shape slots and other fields are zero.
    zrDNNTensorProperties props{};
    props.data_type = c.code;
    props.aligned_size = c.aligned_size;
    props.valid_shape_num = static_cast<uint32_t>(c.shape.size());
    std::copy(c.shape.begin(), c.shape.end(), props.valid_shape);
    // Preset to 12345 so a case that returned 0 without writing would fail, including the case
    // whose expected offset is 0.
    uint64_t offset = 12345;
    ASSERT_EQ(GetLogitsOffset(props, offset), 0) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
  }
}

// ---- conversions -----------------------------------------------------------------------------

struct QuantizeCase {
  const char* name;
  int32_t code;
  float input;
  float scale;
  float expected;
};

// DoQuantize divides input by scale, rounds ties to even and clamps to the type's range, returning
// a float. For example, -1024 / 0.015625 = -65536 clamps to -32768; 1e6 for half clamps to 65504.
// The int32 ceiling is 2147483648 because 2147483647 has no float form; NaN gives the lower bound;
// scale 0 gives +infinity, which saturates to 255.
TEST(DoQuantize, RoundsTiesToEvenAndClampsToTheType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float float_max = std::numeric_limits<float>::max();
  const std::vector<QuantizeCase> cases = {
      {"clamped_low", kInt16, -1024.0f, 0.015625f, -32768.0f},
      {"mask_value", kInt16, -512.0f, 1.0f, -512.0f},
      {"tie_down", kInt16, 2.5f, 1.0f, 2.0f},
      {"tie_up", kInt16, 3.5f, 1.0f, 4.0f},
      {"negative_tie", kInt8, -2.5f, 1.0f, -2.0f},
      {"scaled", kInt8, 1.0f, 0.25f, 4.0f},
      {"clamped_high", kInt8, 200.0f, 1.0f, 127.0f},
      {"unsigned_floor", kUInt8, -3.0f, 1.0f, 0.0f},
      {"unsigned_ceiling", kUInt16, 70000.0f, 1.0f, 65535.0f},
      {"int32_ceiling_in_single_precision", kInt32, 3e9f, 1.0f, 2147483648.0f},
      {"int64_floor", kInt64, -1e19f, 1.0f, static_cast<float>(INT64_MIN)},
      {"half_range", kFloat16, 1e6f, 1.0f, 65504.0f},
      {"half_low", kFloat16, -1e6f, 1.0f, -65504.0f},
      {"float_rounds_too", kFloat32, 2.5f, 1.0f, 2.0f},
      {"float_infinity", kFloat32, std::numeric_limits<float>::infinity(), 1.0f, float_max},
      {"nan_is_lower_bound", kInt16, nan, 1.0f, -32768.0f},
      {"zero_scale_saturates", kUInt8, 1.0f, 0.0f, 255.0f},
  };
  for (const auto& c : cases) {
    // Preset to 99, which no case expects, so an unwritten output shows.
    float out = 99.0f;
    ASSERT_EQ(DoQuantize(c.code, out, c.input, c.scale), 0) << c.name;
    // Compared as bits so that the float results are matched exactly, including large saturated
    // ones.
    EXPECT_EQ(FloatBits(out), FloatBits(c.expected)) << c.name << ": got " << out;
  }
}

struct SetValueCase {
  const char* name;
  int32_t code;
  std::any value;
  std::vector<uint8_t> element;  // expected little-endian bytes
};

// Held short, int and long values wrap to the element type (300 into int8 keeps 44, 0x2C; 65537
// into uint16 keeps 1). Held floats truncate toward zero (-3.7 gives -3, 0xFFFD), saturate at the
// type's bounds and turn NaN into 0. The 2147483648.0f that DoQuantize yields for int32 saturates
// here to 0x7FFFFFFF.
TEST(SetValue, ConvertsShortIntLongAndFloat) {
  const std::vector<SetValueCase> cases = {
      {"short_to_int16", kInt16, std::any(short{-2}), {0xFE, 0xFF}},
      {"int_to_int32", kInt32, std::any(151643), {0x5B, 0x50, 0x02, 0x00}},
      {"int_keeps_low_bits", kInt8, std::any(300), {0x2C}},
      {"long_to_int64",
       kInt64,
       std::any(long{-3}),
       {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"long_to_uint16", kUInt16, std::any(long{65537}), {0x01, 0x00}},
      {"int_to_half", kFloat16, std::any(2048), {0x00, 0x68}},
      {"int_to_float", kFloat32, std::any(3), {0x00, 0x00, 0x40, 0x40}},
      {"float_truncates", kInt16, std::any(-3.7f), {0xFD, 0xFF}},
      {"float_to_float", kFloat32, std::any(-512.0f), {0x00, 0x00, 0x00, 0xC4}},
      {"float_saturates_high", kInt8, std::any(300.0f), {0x7F}},
      {"float_saturates_low", kInt32, std::any(-3e9f), {0x00, 0x00, 0x00, 0x80}},
      {"float_saturates_unsigned", kUInt8, std::any(-5.0f), {0x00}},
      {"float_nan_to_integer_zero", kInt16, std::any(std::nanf("")), {0x00, 0x00}},
      {"quantised_int32_ceiling", kInt32, std::any(2147483648.0f), {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    const size_t size = c.element.size();
    // Three elements of 0xAA; only element 1 may change, so bytes written outside that element
    // show up.
    std::vector<uint8_t> buffer(3 * size, 0xAA);
    ASSERT_EQ(SetValue(c.code, buffer.data(), 1, c.value), 0) << c.name;
    std::vector<uint8_t> expected(3 * size, 0xAA);
    std::copy(c.element.begin(), c.element.end(), expected.begin() + size);
    EXPECT_EQ(buffer, expected) << c.name;
  }
}

TEST(SetValue, RefusesOtherHeldTypesWithoutWriting) {
  // The match is on the exact held type: double, an empty any, unsigned, char and string are all
  // refused, even where a conversion would be possible.
  const std::vector<std::any> refused = {std::any(1.5), std::any(), std::any(7u), std::any('c'),
                                         std::any(std::string("1"))};
  for (const std::any& value : refused) {
    LogCapture log;
    int32_t slot = 42;
    // A refusal returns -1 and leaves the slot at 42.
    EXPECT_EQ(SetValue(kInt32, &slot, 0, value), -1);
    EXPECT_EQ(slot, 42);
    // type().name() is implementation-defined, so the expected message is built with the same call
    // rather than written as a literal.
    const std::string message = std::string("Unsupported value type: ") + value.type().name();
    EXPECT_EQ(log.Count(message, "lm_mem_manager", morak::mlog::kLevelError), 1u) << log.Dump();
  }
}

// Conversion follows OpenCV's saturate_cast: 2.5 rounds to 2 and 3.5 to 4 (ties to even), -5
// clamps to 0, 300 to 255, and 0.4 rounds to 0. Start index 1 writes bytes[1..6] and leaves
// bytes[0] and bytes[7] at 0x77.
TEST(MemCopyFromMat, ConvertsWithOpenCvSaturationAndRounding) {
  const cv::Mat image = (cv::Mat_<float>(2, 3) << 2.5f, 3.5f, -5.0f, 300.0f, 0.4f, 1.0f);
  std::vector<uint8_t> bytes(8, 0x77);
  ASSERT_EQ(MemCopyFromMat(kUInt8, bytes.data(), image, 1), 0);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x77, 2, 4, 0, 255, 0, 1, 0x77}));

  std::vector<half> halves(6);
  ASSERT_EQ(MemCopyFromMat(kFloat16, halves.data(), image, 0), 0);
  EXPECT_EQ(Bits(halves[0]), 0x4100);  // 2.5
  EXPECT_EQ(Bits(halves[3]), 0x5CB0);  // 300

  // Channels travel with the pixels, and a non-continuous view is copied as its own pixels.
  cv::Mat rgb(2, 2, CV_8UC3);
  // The 2×2 three-channel matrix is continuous, so data[0..11] covers both rows.
  for (int i = 0; i < 12; ++i) rgb.data[i] = static_cast<uint8_t>(i);
  // Column 1 is a view whose rows are 6 bytes apart; its pixels are bytes 3–5 of row 0 and bytes
  // 9–11 of row 1, hence {3, 4, 5, 9, 10, 11}.
  const cv::Mat column = rgb.col(1);
  std::vector<int16_t> shorts(6, -1);
  ASSERT_EQ(MemCopyFromMat(kInt16, shorts.data(), column, 0), 0);
  EXPECT_EQ(shorts, (std::vector<int16_t>{3, 4, 5, 9, 10, 11}));

  std::vector<float> untouched(2, 1.0f);
  // An empty matrix copies nothing and still returns 0.
  ASSERT_EQ(MemCopyFromMat(kFloat32, untouched.data(), cv::Mat(), 0), 0);
  EXPECT_EQ(untouched, (std::vector<float>{1.0f, 1.0f}));
}

TEST(MemCopyFromMat, Int64HasNoMatrixDepth) {
  LogCapture log;
  const cv::Mat image = cv::Mat::ones(2, 2, CV_32F);
  std::vector<int64_t> dst(4, 9);
  // No matrix depth maps to int64, so the call fails, logs and leaves every destination element at
  // 9.
  EXPECT_EQ(MemCopyFromMat(kInt64, dst.data(), image, 0), -1);
  EXPECT_EQ(dst, std::vector<int64_t>(4, 9));
  EXPECT_TRUE(log.Has("MemCopyFromMatInner unsupported current type", "lm_mem_manager",
                      morak::mlog::kLevelError))
      << log.Dump();
}

TEST(CacheLogitsPpl, ReadsRowsAtTheStrideAsDoubles) {
  // Two rows of three logits, each row padded to four elements.
  const std::vector<int16_t> logits = {1, -2, 3, 999, -4, 5, 32767, 999};
  std::vector<std::vector<double>> out(2, std::vector<double>(3, 0.0));
  // Arguments: two rows, a stride of 4, and 3 values copied from each row.
  ASSERT_EQ(CacheLogitsPpl(kInt16, logits.data(), 2, 4, 3, out), 0);
  EXPECT_EQ(out, (std::vector<std::vector<double>>{{1, -2, 3}, {-4, 5, 32767}}));
}

TEST(CacheLogitsPpl, RefusesAnOutputTooSmall) {
  const std::vector<float> logits(8, 1.0f);
  // Both shapes are too small for two rows of three values: {3} has only one row, and {4, 2} has a
  // second row of 2. Either one must fail.
  for (const auto& shape : {std::vector<size_t>{3}, std::vector<size_t>{4, 2}}) {
    LogCapture log;
    std::vector<std::vector<double>> out;
    for (size_t length : shape) out.emplace_back(length, 0.0);
    EXPECT_EQ(CacheLogitsPpl(kFloat32, logits.data(), 2, 4, 3, out), -1);
    EXPECT_TRUE(log.HasFragment("CacheLogitsPpl output is smaller")) << log.Dump();
  }
}

// ---- unsupported codes -----------------------------------------------------------------------

using Operation = std::function<int(int32_t code, std::vector<uint8_t>& buffer)>;

struct NamedOperation {
  const char* name;
  Operation run;
};

std::vector<NamedOperation> EveryOperation() {
  // Never created by the checks here: each case must produce exactly one log line, so any added
  // open or write message would also fail the test.
  auto* path = "unsupported-code-never-written.bin";
  return {
      {"MemCopyBothT",
       [](int32_t c, auto& b) { return MemCopyBothT(c, b.data(), b.data() + 8, 0, 0, 2); }},
      {"MemCopyOnlyDstT",
       [](int32_t c, auto& b) { return MemCopyOnlyDstT(c, b.data(), b.data() + 8, 0, 0, 4); }},
      {"MemMove", [](int32_t c, auto& b) { return MemMove(c, b.data(), b.data() + 1, 0, 0, 2); }},
      {"MemSet", [](int32_t c, auto& b) { return MemSet(c, b.data(), 0, 0, 2); }},
      {"SetLowest", [](int32_t c, auto& b) { return SetLowest(c, b.data(), 0); }},
      {"FillLowset", [](int32_t c, auto& b) { return FillLowset(c, b.data(), 2); }},
      {"GetLogitsOffset",
       [](int32_t c, auto&) {
         zrDNNTensorProperties props{};
         props.data_type = c;
         // A nonzero size with no shape; the call must still fail on the code alone.
         props.aligned_size = 64;
         uint64_t offset = 0;
         return GetLogitsOffset(props, offset);
       }},
      {"GetTensorTypeSize",
       [](int32_t c, auto&) {
         int size = 0;
         return GetTensorTypeSize(c, size);
       }},
      {"MovePtr",
       [](int32_t c, auto& b) {
         void* p = nullptr;
         return MovePtr(c, p, b.data(), 1);
       }},
      {"MemCopyFromMat",
       [](int32_t c, auto& b) {
         return MemCopyFromMat(c, b.data(), cv::Mat::ones(1, 2, CV_8U), 0);
       }},
      {"DoQuantize",
       [](int32_t c, auto&) {
         float out = 0;
         return DoQuantize(c, out, 1.0f, 1.0f);
       }},
      {"CacheLogitsPpl",
       [](int32_t c, auto& b) {
         std::vector<std::vector<double>> out(1, std::vector<double>(2));
         return CacheLogitsPpl(c, b.data(), 1, 2, 2, out);
       }},
      {"DoLmSample",
       [](int32_t c, auto& b) { return DoLmSample(c, b.data(), 0, 4, SamplingParams{}, 1.0f); }},
      {"LoadBinaryFileToTensor",
       [path](int32_t c, auto& b) {
         return LoadBinaryFileToTensor(c, b.data(), 0, 0, 1, path, 0);
       }},
      {"SaveTensorToFile",
       [path](int32_t c, auto& b) { return SaveTensorToFile(c, b.data(), 0, 1, path); }},
      {"SaveTensorToBinaryFile",
       [path](int32_t c, auto& b) { return SaveTensorToBinaryFile(c, b.data(), 0, 1, path); }},
      {"SetValue", [](int32_t c, auto& b) { return SetValue(c, b.data(), 0, std::any(1)); }},
  };
}

// Every operation, given each of these codes, must return -1, leave all 16 bytes at 0x3C, and log
// exactly one error. EveryOperation is rebuilt per code, and each call gets a fresh LogCapture so
// that lines never accumulate.
TEST(UnsupportedDataType, EveryOperationFailsAndLogsOnceWithoutTouchingMemory) {
  for (int32_t code : {0, 1, 9, 10, 12, -1, 1 << 20}) {
    for (const auto& op : EveryOperation()) {
      LogCapture log;
      std::vector<uint8_t> buffer(16, 0x3C);
      EXPECT_EQ(op.run(code, buffer), -1) << op.name << " code " << code;
      EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0x3C)) << op.name << " code " << code;
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u) << op.name << "\n" << log.Dump();
      EXPECT_EQ(lines[0].message, "Unsupported data type: " + std::to_string(code));
      EXPECT_EQ(lines[0].module, "lm_mem_manager");
      EXPECT_EQ(lines[0].level, morak::mlog::kLevelError);
      // Fixes the file field, so every operation's failure is reported under that same header
      // path.
      EXPECT_EQ(lines[0].file, "include/torv_components/lm_mem_manager");
    }
  }
}

}  // namespace
}  // namespace torv::torv_components
