/*
 * Turns a 32-byte key into a repeatable stream of random words and shapes them into uniform,
 * normal and index draws. The key comes from a 64-bit seed or from the operating system; refill
 * runs the cipher over successive counter values to fill a buffer, which next_u32 empties in
 * order. The draws all take their words from next_u32, so the same key gives the same results only
 * for the same sequence of calls. Normal and index draws may reject words and thus use up a
 * varying number. The SipHash code shares no state with the generator.
 */
#include "util/rng.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "util/file_save.h"
#include "util/panic.h"

namespace qn::util {

namespace {

constexpr std::array<std::uint32_t, 4> kChaChaConstants = {0x61707865u, 0x3320646eu,
                                                           0x79622d32u, 0x6b206574u};

inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
}

// Reads n bytes, at most 8, lowest first whatever the host's byte order: 01 02 gives 0x0201, and n
// = 0 gives 0.
inline std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

// (0, 1) open interval from one 64-bit word: [1, 2) minus (1 - 2^-53).
inline double open01(std::uint64_t w) {
  // The top 52 bits become the mantissa of a number in [1, 2). A zero word ends as 2^-53 rather
  // than 0, so the logarithm taken of the result stays finite.
  const double one_two = std::bit_cast<double>((w >> 12) | 0x3FF0000000000000ull);
  return one_two - (1.0 - 0x1p-53);
}

}  // namespace

namespace detail {

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds) {
  std::array<std::uint32_t, 16> s = input;
  // Each pass does two rounds, first the columns of the 4 x 4 state and then its diagonals, so 12
  // rounds are six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  // The rounds alone can be run backwards; adding the input stops a block from being undone to
  // reveal the key.
  for (int i = 0; i < 16; ++i) s[i] += input[i];
  return s;
}

std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1,
                      int c_rounds, int d_rounds) {
  SipState st{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
              k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le64(data.data() + i, 8);
    st.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) st.round();
    st.v0 ^= m;
  }
  // The last word holds the 0 to 7 leftover bytes with the length modulo 256 on top, so inputs
  // that differ only in trailing zero bytes still differ here. Ten bytes make one full word, then
  // two bytes under a length byte of 10.
  const std::uint64_t last =
      (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le64(data.data() + full, n - full);
  st.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) st.round();
  st.v0 ^= last;
  st.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

const ZigguratTables& normal_ziggurat_tables() {
  // Built once: the layer area v is that of the base layer (the rectangle
  // R x f(R) plus the tail beyond R); each next boundary closes a layer of
  // area v: x[i] = f^-1(v / x[i-1] + f(x[i-1])).
  static const ZigguratTables tables = [] {
    ZigguratTables t{};
    const double r = kZigguratR;
    auto f = [](double x) { return std::exp(-0.5 * x * x); };
    const double v =
        r * f(r) + std::sqrt(std::numbers::pi / 2.0) * std::erfc(r / std::numbers::sqrt2);
    // Wider than R: the base layer is treated as a rectangle of height f(R) and area v, and the
    // part of it beyond R stands for the tail.
    t.x[0] = v / f(r);
    t.x[1] = r;
    for (int i = 2; i < 256; ++i) {
      t.x[i] = std::sqrt(-2.0 * std::log(v / t.x[i - 1] + f(t.x[i - 1])));
    }
    t.x[256] = 0.0;
    for (int i = 0; i < 257; ++i) t.f[i] = f(t.x[i]);
    return t;
  }();
  return tables;
}

}  // namespace detail

ChaChaKey chacha_seed_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 0x5851F42D4C957F2Dull;
  constexpr std::uint64_t kInc = 0xA17654E46FBE17F3ull;
  ChaChaKey key{};
  std::uint64_t state = seed;
  for (int w = 0; w < 8; ++w) {
    // The state steps before it is used, so seed 0 yields its first word from kInc and not from an
    // all-zero state.
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    const std::uint32_t word = std::rotr(xorshifted, rot);
    // Low byte first, as the ChaCha12Rng constructor reads the key, so key word w is PCG output w
    // on any host.
    for (int b = 0; b < 4; ++b) key[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return key;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0,
                        std::uint64_t k1) {
  return detail::siphash(data, k0, k1, 1, 3);
}

void os_entropy(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled.
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because building the message may change errno.
      const int err = errno;
      throw qn::Panic("operating-system entropy source failed: " + os_error_text(err));
    }
    done += static_cast<std::size_t>(got);
  }
}

ChaCha12Rng::ChaCha12Rng(const ChaChaKey& key) {
  for (int i = 0; i < 8; ++i) {
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) |
              (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
              (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
              (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  }
}

ChaCha12Rng ChaCha12Rng::from_u64(std::uint64_t seed) {
  return ChaCha12Rng(chacha_seed_from_u64(seed));
}

ChaCha12Rng ChaCha12Rng::from_entropy() {
  ChaChaKey key{};
  os_entropy(key);
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
  std::array<std::uint32_t, 16> input{};
  for (int i = 0; i < 4; ++i) input[i] = kChaChaConstants[i];
  for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
  // Words 14 and 15 (the stream number) stay 0.
  for (int b = 0; b < 4; ++b) {
    const std::uint64_t ctr = counter_ + static_cast<std::uint64_t>(b);
    input[12] = static_cast<std::uint32_t>(ctr);
    input[13] = static_cast<std::uint32_t>(ctr >> 32);
    const auto out = detail::chacha_block(input, 12);
    std::memcpy(buf_.data() + 16 * b, out.data(), sizeof(out));
  }
  // Leaves the counter at the first block not yet produced, which seek_words relies on as well.
  counter_ += 4;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= buf_.size()) refill();
  return buf_[index_++];
}

void ChaCha12Rng::seek_words(unsigned __int128 words) {
  constexpr unsigned kWordsPerRefill = 64;
  // Refill g covers words 64g .. 64g + 63 with block counters 4g .. 4g + 3.
  const auto group = static_cast<std::uint64_t>(words / kWordsPerRefill);
  // For words = 130 the group is 2: the counter starts at 8, the buffer holds words 128 to 191,
  // and index 2 hands out word 130 next. The index is set after refill, which resets it to 0.
  counter_ = group * 4;
  refill();
  index_ = static_cast<std::size_t>(words % kWordsPerRefill);
}

std::uint64_t ChaCha12Rng::next_u64() {
  // Two statements fix the order; inside one expression the compiler could make the two calls
  // either way round.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

float ChaCha12Rng::uniform_f32() {
  const std::uint32_t w = next_u32();
  // The top 23 bits under the exponent of 1.0 give a float in [1, 2). The word 0x80000000 gives
  // 1.5, so the result is 0.5.
  return std::bit_cast<float>((w >> 9) | 0x3F800000u) - 1.0f;
}

double ChaCha12Rng::uniform_f64() {
  return static_cast<double>(next_u64() >> 11) * 0x1p-53;
}

double ChaCha12Rng::standard_normal() {
  const auto& t = detail::normal_ziggurat_tables();
  const double r = detail::kZigguratR;
  for (;;) {
    const std::uint64_t w = next_u64();
    // The low 8 bits pick the layer and the top 52 the position, so the two choices share no bits.
    const std::size_t i = static_cast<std::size_t>(w & 0xff);
    // The exponent bits of 2.0 give a value in [2, 4), so u lies in [-1, 1) and carries the sign.
    const double u = std::bit_cast<double>((w >> 12) | 0x4000000000000000ull) - 3.0;
    const double x = u * t.x[i];
    // Within the next boundary the layer lies wholly under the curve, so no density is computed.
    // In layer 255 that boundary is 0 and this test cannot pass.
    if (std::abs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // Tail beyond R (Marsaglia's method).
      double a = 0.0;
      double b = 0.0;
      do {
        a = std::log(open01(next_u64())) / r;
        b = std::log(open01(next_u64()));
      } while (-2.0 * b < a * a);
      // a is negative, being the logarithm of a number below 1, so both results lie beyond R on
      // the side u chose.
      return u < 0.0 ? a - r : r - a;
    }
    // Picks a height between the layer's two densities and keeps x if it falls under the curve;
    // otherwise a new word picks a new layer.
    const double uu = static_cast<double>(next_u64() >> 11) * 0x1p-53;
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * uu < std::exp(-0.5 * x * x)) return x;
  }
}

std::uint64_t uniform_index(ChaCha12Rng& generator, std::uint64_t n) {
  if (n == 0) return 0;
  if (n <= 0xFFFFFFFFull) {
    const auto range = static_cast<std::uint32_t>(n);
    // For n = 6 the shift is 29 and zone is 0xBFFFFFFF. The accepted low halves span 6 * 2^29
    // values, so each index is reached by exactly 2^29 words and none is favoured. At least half
    // of all words are accepted.
    const std::uint32_t zone = (range << std::countl_zero(range)) - 1u;
    for (;;) {
      const std::uint64_t m = static_cast<std::uint64_t>(generator.next_u32()) * range;
      if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
    }
  }
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1u;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(generator.next_u64()) * n;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace qn::util
