// The exp(x) of the vector units (Cephes' single-precision expf): x = n ln 2 + r with
// |r| <= ln 2 / 2, ln 2 split in two parts so that n ln 2 subtracts exactly, and
// e^r = 1 + r + r^2 (c0 + c1 r + ... + c5 r^5). Within two units in the last place.
#pragma once

namespace zr::kernels::exp_poly {

inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2High = 0.693359375f;
inline constexpr float kLn2Low = -2.12194440e-4f;
// c5, c4, ..., c0: Horner's order.
inline constexpr float kCoefficients[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                          4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
// Arguments below this underflow: the units without scalef return 0 there.
inline constexpr float kLowest = -87.33654f;
inline constexpr float kHighest = 88.3762626647949f;

}  // namespace zr::kernels::exp_poly
