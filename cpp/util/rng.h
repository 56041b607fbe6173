// Seedable random generator: ChaCha with 12 rounds, keys expanded from 64-bit
// seeds by PCG32, SipHash-1-3 for deriving seeds from byte strings, and the
// uniform and standard-normal draws built on it.
//
// Thread safety: a ChaCha12Rng is a plain value owned by one caller; it is not
// synchronised. The free functions are pure (except os_entropy).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qn::util {

using ChaChaKey = std::array<std::uint8_t, 32>;

// Expands a 64-bit seed into a 32-byte key by eight PCG32 steps.
ChaChaKey chacha_seed_from_u64(std::uint64_t seed);

// SipHash-1-3 of `data` under the keys (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

// Fills `out` from the operating system's entropy source; throws qn::Panic
// carrying the system error when the source fails.
void os_entropy(std::span<std::uint8_t> out);

// ChaCha12 keystream generator: 32-byte key, 64-bit block counter starting at
// 0, 64-bit stream number 0. Four blocks (64 words) are produced per refill and
// handed out word by word in order.
class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const ChaChaKey& key);
  static ChaCha12Rng from_u64(std::uint64_t seed);
  static ChaCha12Rng from_entropy();

  // Next 32-bit word of the stream.
  std::uint32_t next_u32();
  // Next two words, the first as the low half (a refill may fall in between).
  std::uint64_t next_u64();
  // Uniform in [0, 1) from one 32-bit word: 23 mantissa bits.
  float uniform_f32();
  // Uniform in [0, 1) from one 64-bit word: 53 bits.
  double uniform_f64();
  // Standard normal by the 256-layer Ziggurat method.
  double standard_normal();
  // Positions the generator as a fresh one that has handed out `words` 32-bit
  // words (block counter plus word offset; the counter wraps as the stream's
  // does), in constant time.
  void seek_words(unsigned __int128 words);

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 64> buf_{};
  std::size_t index_ = 64;
};

// An index below n (n >= 1) by the multiply-and-reject rule: one 32-bit word
// per try for n < 2^32 (zone = (n << clz32(n)) - 1, accept when the low half
// of word * n is <= zone, answer the high half), 64-bit words and a 128-bit
// product otherwise. n = 0 answers 0 without drawing.
std::uint64_t uniform_index(ChaCha12Rng& generator, std::uint64_t n);

namespace detail {

// One ChaCha block: `rounds` rounds (even) over the 16-word input state, plus
// the input added back. Words 12-13 are the block counter, 14-15 the stream.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds);

// SipHash with c compression rounds and d finalisation rounds.
std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1,
                      int c_rounds, int d_rounds);

// Ziggurat boundary (x) and density (f) tables, 257 entries each, x
// decreasing from x[0] = v / f(R) through x[1] = R to x[256] = 0, where
// f(x) = exp(-x^2 / 2) and every layer has the area v of the base layer.
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& normal_ziggurat_tables();

inline constexpr double kZigguratR = 3.654152885361009;

}  // namespace detail

}  // namespace qn::util
