// Single-precision complex values of the fractional-calculus library and the exact
// arithmetic every routine uses: each step is one f32 operation, rounded on its own,
// in the order written here (results are reproducible bit for bit).
#pragma once

#include <cmath>
#include <string>

namespace qn::frac {

// re then im, 8 bytes, no padding: arrays are packed exactly like the GPU's.
struct Complex {
  float re = 0.0f;
  float im = 0.0f;
  friend bool operator==(const Complex&, const Complex&) = default;
};
static_assert(sizeof(Complex) == 8, "Complex must be two packed f32");

inline Complex cadd(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex csub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }

// (a.re*b.re - a.im*b.im, a.re*b.im + a.im*b.re), both products formed first.
inline Complex cmul(Complex a, Complex b) {
  const float rr = a.re * b.re;
  const float ii = a.im * b.im;
  const float ri = a.re * b.im;
  const float ir = a.im * b.re;
  return {rr - ii, ri + ir};
}

// Real times complex: the product with (r + 0i), zero terms kept so that
// infinities and signed zeros behave as in the full product.
inline Complex cscale(float r, Complex a) {
  const float zero = 0.0f;
  return {r * a.re - zero * a.im, r * a.im + zero * a.re};
}

inline float cnorm_sqr(Complex z) { return z.im * z.im + z.re * z.re; }

// 1/z as (z.re + z.im*0, 0*z.re - z.im) / |z|^2.
inline Complex creciprocal(Complex z) {
  const float zero = 0.0f;
  const float n = cnorm_sqr(z);
  return {(z.re + z.im * zero) / n, (zero * z.re - z.im) / n};
}

inline bool cfinite(Complex z) { return std::isfinite(z.re) && std::isfinite(z.im); }

// exp(a + bi) in single precision with the corner cases of the C99 Annex G rules
// taken first; otherwise (e^a cos b, e^a sin b).
inline Complex cexp(Complex w) {
  const float a = w.re;
  const float b = w.im;
  if (std::isinf(a) && a > 0.0f && (b == 0.0f || !std::isfinite(b))) {
    return {a, std::isinf(b) ? std::nanf("") : b};
  }
  if (std::isinf(a) && a < 0.0f && !std::isfinite(b)) return {0.0f, 0.0f};
  if (std::isnan(a) && b == 0.0f) return w;
  const float e = std::exp(a);
  return {e * std::cos(b), e * std::sin(b)};
}

// z^e by square-and-multiply: r = b*r on odd bits, b squared as
// (b.re^2 - b.im^2, (b.re*b.im)*2).
inline Complex cpow_square_multiply(Complex z, std::size_t e) {
  Complex r{1.0f, 0.0f};
  Complex b = z;
  for (;;) {
    if (e & 1u) r = cmul(b, r);
    if (e < 2) break;
    e /= 2;
    const float rr = b.re * b.re;
    const float ii = b.im * b.im;
    b = {rr - ii, (b.re * b.im) * 2.0f};
  }
  return r;
}

// Text of a complex value in error messages: sign, |re|, "+" or "-", |im|, "i"
// (for example "-0.5+0i").
std::string format_complex(Complex z);

}  // namespace qn::frac
