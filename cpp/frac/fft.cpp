#include "frac/fft.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qn::frac {

// Layout of the work, which keeps every butterfly and every twiddle value of the plain
// pass order (the results are bit-identical to it):
// - twiddles w(k, m) are computed on the spot with sincosf, once per call and index,
//   into small stack buffers, never kept between calls;
// - the radix-4 passes whose blocks fit in kCacheBlock elements run block by block
//   (their butterflies never cross a block), so the array is swept once for all of them;
// - the remaining passes sweep the array in chunks of kChunk butterfly indices;
// - butterflies run four at a time with AVX2 when the processor has it (the same
//   IEEE multiplies, adds and subtracts as the scalar code, no fused multiply-add).

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr std::size_t kCacheBlock = 4096;  // complex values per cache block (32 KiB)
constexpr std::size_t kSmallTwiddles = kCacheBlock;  // >= sum of 3q over the in-block passes
constexpr std::size_t kChunk = 64;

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

void bit_reverse_plain(Complex* x, std::size_t n, unsigned bits) {
  const unsigned shift = 64u - bits;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = static_cast<std::size_t>(reverse_bits64(i) >> shift);
    if (i < j) std::swap(x[i], x[j]);
  }
}

// The same permutation tile by tile: an index splits into high, middle and low parts
// (h, m, l) of kTileBits, L - 2*kTileBits and kTileBits bits, and its reversal is
// (rev l, rev m, rev h). Swapping the 16 x 16 tiles of middles m and rev m together
// keeps both tiles in the first-level cache instead of striding over the whole array.
void bit_reverse(Complex* x, std::size_t n) {
  constexpr unsigned kTileBits = 4;
  constexpr std::size_t kTile = std::size_t{1} << kTileBits;
  const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
  if (bits < 2 * kTileBits + 2) {
    if (bits > 0) bit_reverse_plain(x, n, bits);
    return;
  }
  const unsigned mid_bits = bits - 2 * kTileBits;
  const unsigned high_shift = bits - kTileBits;
  std::size_t rev_tile[kTile];
  for (std::size_t v = 0; v < kTile; ++v) rev_tile[v] = static_cast<std::size_t>(reverse_bits64(v) >> (64 - kTileBits));
  const std::size_t mids = std::size_t{1} << mid_bits;
  for (std::size_t m = 0; m < mids; ++m) {
    const std::size_t mr = static_cast<std::size_t>(reverse_bits64(m) >> (64 - mid_bits));
    if (mr < m) continue;
    for (std::size_t h = 0; h < kTile; ++h) {
      for (std::size_t l = 0; l < kTile; ++l) {
        const std::size_t i = (h << high_shift) | (m << kTileBits) | l;
        const std::size_t j = (rev_tile[l] << high_shift) | (mr << kTileBits) | rev_tile[h];
        if (m != mr || i < j) std::swap(x[i], x[j]);
      }
    }
  }
}

// ---- scalar butterflies ----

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

// Butterflies c in [0, count) of one radix-4 block starting at x (quarter size q).
void radix4_run_scalar(Complex* x, std::size_t q, std::size_t count, const Complex* w1, const Complex* w2,
                       const Complex* w3, bool inverse) {
  for (std::size_t i = 0; i < count; ++i) butterfly4(x + i, q, w1[i], w2[i], w3[i], inverse);
}

void radix2_run_scalar(Complex* x, std::size_t q, std::size_t count, const Complex* w) {
  for (std::size_t i = 0; i < count; ++i) {
    const Complex u = x[i];
    const Complex v = rotate(x[i + q], w[i]);
    x[i] = cadd(u, v);
    x[i + q] = csub(u, v);
  }
}

// ---- AVX2 butterflies: four complex values per register ----

__attribute__((target("avx2"))) inline __m256 rotate8(__m256 z, __m256 w) {
  const __m256 wr = _mm256_moveldup_ps(w);             // (w.re, w.re)
  const __m256 wi = _mm256_movehdup_ps(w);             // (w.im, w.im)
  const __m256 zs = _mm256_permute_ps(z, 0xB1);        // (z.im, z.re)
  const __m256 a = _mm256_mul_ps(z, wr);               // (z.re*w.re, z.im*w.re)
  const __m256 b = _mm256_mul_ps(zs, wi);              // (z.im*w.im, z.re*w.im)
  return _mm256_addsub_ps(a, b);                       // (a0 - b0, a1 + b1)
}

__attribute__((target("avx2"))) void radix4_run_avx2(Complex* x, std::size_t q, std::size_t count,
                                                     const Complex* w1, const Complex* w2, const Complex* w3,
                                                     bool inverse) {
  // Quarter turn: forward (t.im, -t.re) negates the odd lanes after the swap,
  // inverse (-t.im, t.re) the even lanes.
  const __m256 sign = inverse ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                              : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
  float* p = reinterpret_cast<float*>(x);
  const float* pw1 = reinterpret_cast<const float*>(w1);
  const float* pw2 = reinterpret_cast<const float*>(w2);
  const float* pw3 = reinterpret_cast<const float*>(w3);
  const std::size_t fq = 2 * q;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float* base = p + 2 * i;
    const __m256 a = _mm256_loadu_ps(base);
    const __m256 b = rotate8(_mm256_loadu_ps(base + fq), _mm256_loadu_ps(pw2 + 2 * i));
    const __m256 c = rotate8(_mm256_loadu_ps(base + 2 * fq), _mm256_loadu_ps(pw1 + 2 * i));
    const __m256 d = rotate8(_mm256_loadu_ps(base + 3 * fq), _mm256_loadu_ps(pw3 + 2 * i));
    const __m256 t0 = _mm256_add_ps(a, b);
    const __m256 t1 = _mm256_sub_ps(a, b);
    const __m256 t2 = _mm256_add_ps(c, d);
    const __m256 t3 = _mm256_sub_ps(c, d);
    const __m256 r = _mm256_xor_ps(_mm256_permute_ps(t3, 0xB1), sign);
    _mm256_storeu_ps(base, _mm256_add_ps(t0, t2));
    _mm256_storeu_ps(base + 2 * fq, _mm256_sub_ps(t0, t2));
    _mm256_storeu_ps(base + fq, _mm256_add_ps(t1, r));
    _mm256_storeu_ps(base + 3 * fq, _mm256_sub_ps(t1, r));
  }
  if (i < count) radix4_run_scalar(x + i, q, count - i, w1 + i, w2 + i, w3 + i, inverse);
}

__attribute__((target("avx2"))) void radix2_run_avx2(Complex* x, std::size_t q, std::size_t count, const Complex* w) {
  float* p = reinterpret_cast<float*>(x);
  const float* pw = reinterpret_cast<const float*>(w);
  const std::size_t fq = 2 * q;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float* base = p + 2 * i;
    const __m256 u = _mm256_loadu_ps(base);
    const __m256 v = rotate8(_mm256_loadu_ps(base + fq), _mm256_loadu_ps(pw + 2 * i));
    _mm256_storeu_ps(base, _mm256_add_ps(u, v));
    _mm256_storeu_ps(base + fq, _mm256_sub_ps(u, v));
  }
  if (i < count) radix2_run_scalar(x + i, q, count - i, w + i);
}

struct Kernels {
  void (*radix4)(Complex*, std::size_t, std::size_t, const Complex*, const Complex*, const Complex*, bool);
  void (*radix2)(Complex*, std::size_t, std::size_t, const Complex*);
};

const Kernels& kernels() {
  static const Kernels k = __builtin_cpu_supports("avx2") ? Kernels{radix4_run_avx2, radix2_run_avx2}
                                                          : Kernels{radix4_run_scalar, radix2_run_scalar};
  return k;
}

// ---- passes ----

// Radix-4 pass over the whole array, butterfly indices in chunks.
void radix4_pass(const Kernels& k, Complex* x, std::size_t n, std::size_t q, float sign, bool inverse) {
  Complex w1[kChunk], w2[kChunk], w3[kChunk];
  const std::size_t block = 4 * q;
  for (std::size_t c0 = 0; c0 < q; c0 += kChunk) {
    const std::size_t count = std::min(kChunk, q - c0);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = c0 + i;
      w1[i] = twiddle(c, block, sign);
      w2[i] = twiddle(2 * c, block, sign);
      w3[i] = twiddle(3 * c, block, sign);
    }
    for (std::size_t b = 0; b < n; b += block) k.radix4(x + b + c0, q, count, w1, w2, w3, inverse);
  }
}

void radix2_pass(const Kernels& k, Complex* x, std::size_t n, std::size_t q, float sign) {
  Complex w[kChunk];
  const std::size_t block = 2 * q;
  for (std::size_t d0 = 0; d0 < q; d0 += kChunk) {
    const std::size_t count = std::min(kChunk, q - d0);
    for (std::size_t i = 0; i < count; ++i) w[i] = twiddle(d0 + i, block, sign);
    for (std::size_t b = 0; b < n; b += block) k.radix2(x + b + d0, q, count, w);
  }
}

// The radix-4 passes with 4q <= span, run span elements at a time; returns the next q.
std::size_t blocked_radix4_passes(const Kernels& k, Complex* x, std::size_t n, std::size_t span, float sign,
                                  bool inverse) {
  // Twiddles of every in-block pass, computed once: [w1 | w2 | w3] of q entries each.
  Complex tw[kSmallTwiddles];
  std::size_t offsets[32];
  std::size_t passes = 0;
  std::size_t used = 0;
  for (std::size_t q = 1; 4 * q <= span; q *= 4) {
    offsets[passes++] = used;
    for (std::size_t c = 0; c < q; ++c) {
      tw[used + c] = twiddle(c, 4 * q, sign);
      tw[used + q + c] = twiddle(2 * c, 4 * q, sign);
      tw[used + 2 * q + c] = twiddle(3 * c, 4 * q, sign);
    }
    used += 3 * q;
  }
  for (std::size_t s = 0; s < n; s += span) {
    std::size_t q = 1;
    for (std::size_t p = 0; p < passes; ++p, q *= 4) {
      const Complex* w = tw + offsets[p];
      for (std::size_t b = s; b < s + span; b += 4 * q) k.radix4(x + b, q, q, w, w + q, w + 2 * q, inverse);
    }
  }
  std::size_t q = 1;
  for (std::size_t p = 0; p < passes; ++p) q *= 4;
  return q;
}

}  // namespace

std::expected<void, FftError> fft_in_place(std::span<Complex> data, bool inverse) {
  return fft_in_place_batch(data, data.size(), inverse);
}

// Every pass works on blocks of at most n elements that never cross a sequence
// boundary, so running the passes of one length-n transform over the whole
// array transforms each sequence on its own, with shared twiddles.
std::expected<void, FftError> fft_in_place_batch(std::span<Complex> data, std::size_t n, bool inverse) {
  if (n == 0) return std::unexpected(FftError::Empty);
  if (!std::has_single_bit(n)) return std::unexpected(FftError::NonPowerOfTwo);
  const std::size_t total = data.size() / n * n;
  if (total == 0) return {};
  Complex* x = data.data();
  const Kernels& k = kernels();
  for (std::size_t s = 0; s < total; s += n) bit_reverse(x + s, n);
  const float sign = inverse ? 1.0f : -1.0f;
  std::size_t q = blocked_radix4_passes(k, x, total, std::min(n, kCacheBlock), sign, inverse);
  while (q < n) {
    if (4 * q <= n) {
      radix4_pass(k, x, total, q, sign, inverse);
      q *= 4;
    } else {
      radix2_pass(k, x, total, q, sign);
      q *= 2;
    }
  }
  if (inverse) {
    const float scale = 1.0f / static_cast<float>(n);
    float* p = reinterpret_cast<float*>(x);
    for (std::size_t i = 0; i < 2 * total; ++i) p[i] *= scale;
  }
  return {};
}

}  // namespace qn::frac
