#include "frac/fft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qn::frac {

namespace {

constexpr float kTwoPi = 6.2831855f;

// w(k, m) = exp(i*s*2*pi*k/m), angle s*((k*2pi)/m) in f32.
inline Complex twiddle(std::size_t k, std::size_t m, float sign) {
  const float angle = sign * ((static_cast<float>(k) * kTwoPi) / static_cast<float>(m));
  float s;
  float c;
  ::sincosf(angle, &s, &c);
  return {c, s};
}

// z * (cos, sin) = (z.re*cos - z.im*sin, z.im*cos + z.re*sin).
inline Complex rotate(Complex z, Complex w) {
  const float a = z.re * w.re;
  const float b = z.im * w.im;
  const float c = z.im * w.re;
  const float d = z.re * w.im;
  return {a - b, c + d};
}

inline std::uint64_t reverse_bits64(std::uint64_t v) {
  v = __builtin_bswap64(v);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
  v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
  v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
  return v;
}

void bit_reverse(Complex* x, std::size_t n) {
  const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
  if (bits == 0) return;
  const unsigned shift = 64u - bits;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = static_cast<std::size_t>(reverse_bits64(i) >> shift);
    if (i < j) std::swap(x[i], x[j]);
  }
}

// Twiddles of one radix-4 pass for c in [c0, c0 + count).
struct Twiddles4 {
  static constexpr std::size_t kChunk = 64;
  Complex w1[kChunk], w2[kChunk], w3[kChunk];
  void fill(std::size_t c0, std::size_t count, std::size_t q, float sign) {
    const std::size_t m = 4 * q;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = c0 + i;
      w1[i] = twiddle(c, m, sign);
      w2[i] = twiddle(2 * c, m, sign);
      w3[i] = twiddle(3 * c, m, sign);
    }
  }
};

inline void butterfly4(Complex* x, std::size_t q, Complex w1, Complex w2, Complex w3, bool inverse) {
  const Complex a = x[0];
  const Complex b = rotate(x[q], w2);
  const Complex c = rotate(x[2 * q], w1);
  const Complex d = rotate(x[3 * q], w3);
  const Complex t0 = cadd(a, b);
  const Complex t1 = csub(a, b);
  const Complex t2 = cadd(c, d);
  const Complex t3 = csub(c, d);
  const Complex r = inverse ? Complex{-t3.im, t3.re} : Complex{t3.im, -t3.re};
  x[0] = cadd(t0, t2);
  x[2 * q] = csub(t0, t2);
  x[q] = cadd(t1, r);
  x[3 * q] = csub(t1, r);
}

void radix4_pass(Complex* x, std::size_t n, std::size_t q, float sign, bool inverse) {
  Twiddles4 tw;
  const std::size_t block = 4 * q;
  for (std::size_t c0 = 0; c0 < q; c0 += Twiddles4::kChunk) {
    const std::size_t count = std::min(Twiddles4::kChunk, q - c0);
    tw.fill(c0, count, q, sign);
    for (std::size_t b = 0; b < n; b += block) {
      Complex* base = x + b + c0;
      for (std::size_t i = 0; i < count; ++i) butterfly4(base + i, q, tw.w1[i], tw.w2[i], tw.w3[i], inverse);
    }
  }
}

void radix2_pass(Complex* x, std::size_t n, std::size_t q, float sign) {
  constexpr std::size_t kChunk = 64;
  Complex w[kChunk];
  const std::size_t block = 2 * q;
  for (std::size_t d0 = 0; d0 < q; d0 += kChunk) {
    const std::size_t count = std::min(kChunk, q - d0);
    for (std::size_t i = 0; i < count; ++i) w[i] = twiddle(d0 + i, block, sign);
    for (std::size_t b = 0; b < n; b += block) {
      Complex* base = x + b + d0;
      for (std::size_t i = 0; i < count; ++i) {
        const Complex u = base[i];
        const Complex v = rotate(base[i + q], w[i]);
        base[i] = cadd(u, v);
        base[i + q] = csub(u, v);
      }
    }
  }
}

}  // namespace

std::expected<void, FftError> fft_in_place(std::span<Complex> data, bool inverse) {
  const std::size_t n = data.size();
  if (n == 0) return std::unexpected(FftError::Empty);
  if (!std::has_single_bit(n)) return std::unexpected(FftError::NonPowerOfTwo);
  Complex* x = data.data();
  bit_reverse(x, n);
  const float sign = inverse ? 1.0f : -1.0f;
  std::size_t q = 1;
  while (q < n) {
    if (4 * q <= n) {
      radix4_pass(x, n, q, sign, inverse);
      q *= 4;
    } else {
      radix2_pass(x, n, q, sign);
      q *= 2;
    }
  }
  if (inverse) {
    const float scale = 1.0f / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = {x[i].re * scale, x[i].im * scale};
  }
  return {};
}

}  // namespace qn::frac
