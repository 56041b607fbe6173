// Single-precision hyperbolic tangent built only from +, -, *, / and bit
// operations, so that a loop calling it vectorises and every vector width
// (and the scalar form) gives the same bits. Within 1.4 ulp of the exact
// tanh (2 ulp of the C library's); tanh(±0) = ±0, odd, exactly ±1 from
// |x| ≈ 9.02 on (where the exact value rounds to 1), NaN for NaN.
//
// |x| < 0.625: x + x^3 P(x^2); otherwise 1 - 2 / (exp(2|x|) + 1) with exp by
// a Cody-Waite reduction to |r| <= ln2 / 2, a degree-7 polynomial and 2^n
// put together from its exponent bits (2|x| is capped at 40, where the
// quotient no longer reaches 1's last bit).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qn::tensor::detail {

// P's coefficients, highest power first; the GPU kernels' tanh takes the same
// ones for its small arguments.
inline constexpr float kTanhSmallPoly[5] = {-5.70498872745e-3f, 2.06390887954e-2f, -5.37397155531e-2f,
                                            1.33314422036e-1f, -3.33332819422e-1f};

[[gnu::always_inline]] inline float tanh_f32(float x) {
  const float a = std::fabs(x);
  // Both branches are computed; each takes its argument capped where the
  // other one is chosen, so that neither overflows for a large finite x
  // (which would raise an unmasked overflow exception). The capped values
  // give the same results, NaN included.
  const float as = a >= 0.625f ? 0.625f : a;
  const float z = as * as;
  constexpr const float* c = kTanhSmallPoly;
  const float small = ((((c[0] * z + c[1]) * z + c[2]) * z + c[3]) * z + c[4]) * z * as + as;
  const float y = 2.0f * (a < 20.0f ? a : 20.0f);
  // n = round(y / ln 2) by the 1.5 x 2^23 shift; y - n ln 2 in two steps.
  const float n = (y * 1.44269504089f + 12582912.0f) - 12582912.0f;
  const float r = (y - n * 0.693359375f) - n * -2.12194440e-4f;
  const float p = (((((1.9875691500e-4f * r + 1.3981999507e-3f) * r + 8.3334519073e-3f) * r + 4.1665795894e-2f) * r +
                    1.6666665459e-1f) * r + 5.0000001201e-1f) * (r * r) + r + 1.0f;
  const float two_n = std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23);
  const float large = 1.0f - 2.0f / (p * two_n + 1.0f);
  // NaN takes the first branch and stays NaN.
  return std::copysign(!(a >= 0.625f) ? small : large, x);
}

}  // namespace qn::tensor::detail
