// The erf of the vector units' GELU (Abramowitz and Stegun 7.1.26): for z >= 0,
// erfc(z) = t (a1 + t (a2 + t (a3 + t (a4 + t a5)))) e^(-z^2) with t = 1 / (1 + p z), within
// 1.5e-7 of the true value; erf(z) = 1 - erfc(z) and erf(-z) = -erf(z). GELU takes erfc itself
// for negative arguments, so its far tail has no cancellation.
#pragma once

namespace zr::kernels::erf_poly {

inline constexpr float kP = 0.3275911f;
// a5, a4, ..., a1: Horner's order.
inline constexpr float kCoefficients[] = {1.061405429f, -1.453152027f, 1.421413741f, -0.284496736f,
                                          0.254829592f};

}  // namespace zr::kernels::erf_poly
