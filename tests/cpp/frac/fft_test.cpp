/*
 * Checks the in-place single-precision FFT in two ways: for accuracy against double-precision
 * references, and for bit identity against a plain version of the same pass order. Seeded random
 * signals feed a direct sum for short lengths and a recursive transform for long ones, and the
 * relative L2 error must stay under a bound that grows with the logarithm of the length. Further
 * tests cover round trips, rejected lengths, small cases worked by hand, and batches. Throughout,
 * the forward transform is unscaled and the inverse carries the 1/N factor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "frac/fft.h"

namespace qn::frac {
namespace {

using CD = std::complex<double>;

// The same seed gives the same signal on each run of a build, so a failure can be reproduced.
// Braced initialisation evaluates left to right, which fixes the real part as the first draw.
std::vector<Complex> random_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<Complex> x(n);
  for (Complex& v : x) v = {dist(gen), dist(gen)};
  return x;
}

// Direct DFT in double precision; inverse carries the 1/N factor.
std::vector<CD> direct_dft(const std::vector<Complex>& x, bool inverse) {
  const std::size_t n = x.size();
  const double sign = inverse ? 1.0 : -1.0;
  std::vector<CD> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    CD sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j*k modulo n before the conversion keeps the angle within one turn and so keeps
      // its precision: for n=8, j=5, k=7 the product 35 becomes 3.
      const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += CD(x[j].re, x[j].im) * CD(std::cos(angle), std::sin(angle));
    }
    out[k] = inverse ? sum / static_cast<double>(n) : sum;
  }
  return out;
}

// Recursive radix-2 FFT in double precision, the reference for lengths too long for
// the direct sum.
void reference_fft(std::vector<CD>& a, bool inverse) {
  // The length must be a power of two. A length of zero would never reach the base case. No 1/N
  // factor is applied at any level, so a caller wanting the inverse has to divide once at the end.
  const std::size_t n = a.size();
  if (n == 1) return;
  std::vector<CD> even(n / 2), odd(n / 2);
  for (std::size_t i = 0; i < n / 2; ++i) {
    even[i] = a[2 * i];
    odd[i] = a[2 * i + 1];
  }
  reference_fft(even, inverse);
  reference_fft(odd, inverse);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n / 2; ++k) {
    const CD t = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n)) * odd[k];
    a[k] = even[k] + t;
    // The twiddle for k + n/2 is half a turn further on, which is the same factor negated, so one
    // product serves both outputs.
    a[k + n / 2] = even[k] - t;
  }
}

// ||got - want|| / ||want|| (L2 over the whole sequence).
double relative_error(const std::vector<Complex>& got, const std::vector<CD>& want) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    num += std::norm(CD(got[i].re, got[i].im) - want[i]);
    den += std::norm(want[i]);
  }
  // With an all-zero reference the ratio would be undefined, so the absolute error is returned
  // instead.
  return den == 0.0 ? std::sqrt(num) : std::sqrt(num / den);
}

// Rounding error builds up with the number of passes, hence the log2 term; the added 2 keeps the
// bound above zero at n=1. It gives 4e-7 for n=1 and 2.8e-6 for n=4096.
double tolerance(std::size_t n) { return 2e-7 * (std::log2(static_cast<double>(n)) + 2.0); }

// The plain pass order, one twiddle evaluation per butterfly: the fast routine must
// reproduce it bit for bit.
void plain_fft(std::vector<Complex>& x, bool inverse) {
  const std::size_t n = x.size();
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = 0;
    // Mirrors the low bits of i. For n=8, index 1 (001) maps to 4 (100); the i < j test then swaps
    // that pair once, as a second swap at i=4 would undo it.
    for (std::size_t b = 0; b < bits; ++b) j |= ((i >> b) & 1u) << (bits - 1 - b);
    if (i < j) std::swap(x[i], x[j]);
  }
  const float sign = inverse ? 1.0f : -1.0f;
  auto w = [sign](std::size_t k, std::size_t m) {
    // The grouping matters: k is multiplied first and divided by m last, all in 32-bit floats.
    // Another order could round differently and break the bit comparison.
    const float angle = sign * ((static_cast<float>(k) * 6.2831855f) / static_cast<float>(m));
    float s, c;
    ::sincosf(angle, &s, &c);
    return Complex{c, s};
  };
  auto mul = [](Complex z, Complex t) { return Complex{z.re * t.re - z.im * t.im, z.im * t.re + z.re * t.im}; };
  std::size_t q = 1;
  while (q < n) {
    // q is the length of the blocks already transformed. Passes take four blocks at a time while
    // they fit, and an odd power of two ends with one two-block pass: n=8 goes from q=1 to 4 and
    // then to 8, n=16 goes 1, 4, 16.
    if (4 * q <= n) {
      for (std::size_t b = 0; b < n; b += 4 * q) {
        for (std::size_t c = 0; c < q; ++c) {
          const Complex a = x[b + c];
          // Bit reversal puts the inputs with index 2 modulo 4 in the second block and those with
          // index 1 in the third, so the second block takes the 2c twiddle and the third takes c.
          const Complex wb = mul(x[b + q + c], w(2 * c, 4 * q));
          const Complex wc = mul(x[b + 2 * q + c], w(c, 4 * q));
          const Complex wd = mul(x[b + 3 * q + c], w(3 * c, 4 * q));
          const Complex t0 = cadd(a, wb), t1 = csub(a, wb), t2 = cadd(wc, wd), t3 = csub(wc, wd);
          // Multiplies t3 by -i for the forward transform and by +i for the inverse. Swapping
          // parts and flipping a sign does this without rounding.
          const Complex r = inverse ? Complex{-t3.im, t3.re} : Complex{t3.im, -t3.re};
          x[b + c] = cadd(t0, t2);
          x[b + 2 * q + c] = csub(t0, t2);
          x[b + q + c] = cadd(t1, r);
          x[b + 3 * q + c] = csub(t1, r);
        }
      }
      q *= 4;
    } else {
      for (std::size_t b = 0; b < n; b += 2 * q) {
        for (std::size_t d = 0; d < q; ++d) {
          const Complex u = x[b + d];
          const Complex v = mul(x[b + q + d], w(d, 2 * q));
          x[b + d] = cadd(u, v);
          x[b + q + d] = csub(u, v);
        }
      }
      q *= 2;
    }
  }
  if (inverse) {
    const float scale = 1.0f / static_cast<float>(n);
    for (Complex& v : x) v = {v.re * scale, v.im * scale};
  }
}

TEST(Fft, BitIdenticalToThePlainPassOrder) {
  for (std::size_t n = 1; n <= (std::size_t{1} << 17); n *= 2) {
    for (bool inverse : {false, true}) {
      const std::vector<Complex> x = random_signal(n, 7 + static_cast<std::uint32_t>(n) + inverse);
      std::vector<Complex> want = x;
      plain_fft(want, inverse);
      std::vector<Complex> got = x;
      ASSERT_TRUE(fft_in_place(got, inverse));
      std::size_t mismatches = 0;
      // Counting the differences gives one message per case instead of one for each of up to
      // 131072 elements.
      for (std::size_t i = 0; i < n; ++i) mismatches += got[i] == want[i] ? 0 : 1;
      EXPECT_EQ(mismatches, 0u) << "n=" << n << " inverse=" << inverse;
    }
  }
}

// The direct sum costs n squared terms, about 16.8 million at 4096, which is why longer lengths
// use the recursive reference.
TEST(Fft, MatchesDirectDftForEveryLengthUpTo4096) {
  for (std::size_t n = 1; n <= 4096; n *= 2) {
    for (bool inverse : {false, true}) {
      const std::vector<Complex> x = random_signal(n, static_cast<std::uint32_t>(n) * 2 + inverse);
      const std::vector<CD> want = direct_dft(x, inverse);
      std::vector<Complex> got = x;
      ASSERT_TRUE(fft_in_place(got, inverse)) << n;
      EXPECT_LT(relative_error(got, want), tolerance(n)) << "n=" << n << " inverse=" << inverse;
    }
  }
}

TEST(Fft, MatchesReferenceForLongLengths) {
  // Both odd exponents (13, 19) and even ones (16, 20) are present, so lengths with and without a
  // closing two-block pass are covered.
  for (std::size_t n : {std::size_t{1} << 13, std::size_t{1} << 16, std::size_t{1} << 19, std::size_t{1} << 20}) {
    for (bool inverse : {false, true}) {
      const std::vector<Complex> x = random_signal(n, static_cast<std::uint32_t>(n) + inverse);
      std::vector<CD> want(n);
      for (std::size_t i = 0; i < n; ++i) want[i] = CD(x[i].re, x[i].im);
      reference_fft(want, inverse);
      if (inverse) {
        for (CD& v : want) v /= static_cast<double>(n);
      }
      std::vector<Complex> got = x;
      ASSERT_TRUE(fft_in_place(got, inverse));
      EXPECT_LT(relative_error(got, want), tolerance(n)) << "n=" << n << " inverse=" << inverse;
    }
  }
}

TEST(Fft, ForwardThenInverseReturnsTheInput) {
  for (std::size_t n = 1; n <= (std::size_t{1} << 20); n *= 4) {
    const std::vector<Complex> x = random_signal(n, 99 + static_cast<std::uint32_t>(n));
    std::vector<Complex> y = x;
    ASSERT_TRUE(fft_in_place(y, false));
    ASSERT_TRUE(fft_in_place(y, true));
    std::vector<CD> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = CD(x[i].re, x[i].im);
    // Two transforms add their rounding errors, so the bound is doubled.
    EXPECT_LT(relative_error(y, want), 2.0 * tolerance(n)) << n;
  }
}

TEST(Fft, RejectsBadLengthsWithoutTouchingData) {
  std::vector<Complex> empty;
  auto e = fft_in_place(empty, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), FftError::Empty);
  for (std::size_t n : {3u, 5u, 6u, 7u, 12u, 100u, 1000u, 4097u}) {
    for (bool inverse : {false, true}) {
      const std::vector<Complex> x = random_signal(n, static_cast<std::uint32_t>(n));
      std::vector<Complex> y = x;
      auto r = fft_in_place(y, inverse);
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error(), FftError::NonPowerOfTwo) << n;
      // A rejected call must leave the input as it was, so the length has to be checked before any
      // reordering.
      EXPECT_EQ(y, x) << n;
    }
  }
}

TEST(Fft, SmallExactCases) {
  std::vector<Complex> one = {{2.5f, -1.0f}};
  ASSERT_TRUE(fft_in_place(one, false));
  EXPECT_EQ(one[0], (Complex{2.5f, -1.0f}));
  ASSERT_TRUE(fft_in_place(one, true));
  EXPECT_EQ(one[0], (Complex{2.5f, -1.0f}));

  // Length 2 is just the sum and the difference: (3+1i) + (1-2i) = 4-1i and (3+1i) - (1-2i) =
  // 2+3i. The inverse halves both. These values are exact in binary, so equality is required.
  std::vector<Complex> two = {{3.0f, 1.0f}, {1.0f, -2.0f}};
  ASSERT_TRUE(fft_in_place(two, false));
  EXPECT_EQ(two[0], (Complex{4.0f, -1.0f}));
  EXPECT_EQ(two[1], (Complex{2.0f, 3.0f}));
  std::vector<Complex> two_inv = {{3.0f, 1.0f}, {1.0f, -2.0f}};
  ASSERT_TRUE(fft_in_place(two_inv, true));
  EXPECT_EQ(two_inv[0], (Complex{2.0f, -0.5f}));
  EXPECT_EQ(two_inv[1], (Complex{1.0f, 1.5f}));
}

TEST(Fft, ImpulseAndPureTone) {
  for (std::size_t n : {4u, 8u, 32u, 128u, 1024u}) {
    std::vector<Complex> impulse(n);
    impulse[0] = {1.0f, 0.0f};
    ASSERT_TRUE(fft_in_place(impulse, false));
    for (const Complex& v : impulse) EXPECT_EQ(v, (Complex{1.0f, 0.0f})) << n;

    // An off-centre bin exposes a wrong sign in the exponent: for n=8 the tone sits at bin 3, and
    // a transform of the opposite sign would peak at bin 5.
    const std::size_t k0 = n / 4 + 1;
    std::vector<Complex> tone(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>((j * k0) % n) / static_cast<double>(n);
      tone[j] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    ASSERT_TRUE(fft_in_place(tone, false));
    // The peak has height n, so the allowed error scales with it, to about 0.01 at n=1024.
    const float tol = 1e-5f * static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(tone[k].re, k == k0 ? static_cast<float>(n) : 0.0f, tol) << n << " k=" << k;
      EXPECT_NEAR(tone[k].im, 0.0f, tol) << n << " k=" << k;
    }
  }
}

TEST(Fft, InverseCarriesTheOneOverNFactor) {
  std::vector<Complex> ones(16, Complex{1.0f, 0.0f});
  ASSERT_TRUE(fft_in_place(ones, true));
  EXPECT_EQ(ones[0], (Complex{1.0f, 0.0f}));
  for (std::size_t k = 1; k < 16; ++k) {
    EXPECT_NEAR(ones[k].re, 0.0f, 1e-6f);
    EXPECT_NEAR(ones[k].im, 0.0f, 1e-6f);
  }
  std::vector<Complex> fwd(16, Complex{1.0f, 0.0f});
  ASSERT_TRUE(fft_in_place(fwd, false));
  EXPECT_EQ(fwd[0], (Complex{16.0f, 0.0f}));
}

}  // namespace
}  // namespace qn::frac

namespace qn::frac {
namespace {

// A batch transform equals each sequence's own transform bit for bit, and
// leaves a trailing partial sequence alone.
TEST(Fft, BatchMatchesEachSequenceBitForBit) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{512}, std::size_t{8192}}) {
    for (bool inverse : {false, true}) {
      const std::size_t count = 5;
      // Five whole sequences plus half of another: for n=8 that is 44 values, of which the last 4
      // must stay untouched. The final loop covers them too, since the single copy never
      // transforms them. At n=1 there is no remainder.
      std::vector<Complex> batch = random_signal(n * count + n / 2, static_cast<std::uint32_t>(n));
      std::vector<Complex> single = batch;
      ASSERT_TRUE(fft_in_place_batch(batch, n, inverse));
      for (std::size_t s = 0; s < count; ++s)
        ASSERT_TRUE(fft_in_place(std::span<Complex>(single.data() + s * n, n), inverse));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(batch[i].re, single[i].re) << n << " " << i;
        ASSERT_EQ(batch[i].im, single[i].im) << n << " " << i;
      }
    }
  }
  std::vector<Complex> x = random_signal(6, 1);
  // Six values divide evenly into threes, so the error comes from the sequence length and not from
  // a remainder. A sequence length of zero reports Empty even though the data is not.
  EXPECT_EQ(fft_in_place_batch(x, 3, false).error(), FftError::NonPowerOfTwo);
  EXPECT_EQ(fft_in_place_batch(x, 0, false).error(), FftError::Empty);
}

}  // namespace
}  // namespace qn::frac
