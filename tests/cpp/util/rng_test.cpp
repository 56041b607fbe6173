#include "util/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qn::util::ChaCha12Rng;
using qn::util::ChaChaKey;
using qn::util::uniform_index;

// Serialised keystream bytes (hex) to little-endian 32-bit words.
std::vector<std::uint32_t> hex_words(const std::string& hex) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      w |= static_cast<std::uint32_t>(std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16)) << (8 * b);
    }
    words.push_back(w);
  }
  return words;
}

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

constexpr std::uint32_t kC0 = 0x61707865u, kC1 = 0x3320646eu, kC2 = 0x79622d32u,
                        kC3 = 0x6b206574u;

TEST(ChaChaBlock, KnownAnswers) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 16> input;
    int rounds;
    const char* keystream_hex;
  };
  const Case cases[] = {
      // RFC 7539 section 2.3.2: key 00..1f, counter 1, nonce 00000009 0000004a 00000000
      // (words 12..15 carry counter and nonce the same way as counter and stream here).
      {"rfc7539_20_rounds",
       {kC0, kC1, kC2, kC3, 0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu, 0x13121110u,
        0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu, 1u, 0x09000000u, 0x4a000000u, 0u},
       20,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      // 12 rounds, all-zero key, counter 0, stream 0.
      {"zero_key_12_rounds",
       {kC0, kC1, kC2, kC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       12,
       "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
       "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = qn::util::detail::chacha_block(c.input, c.rounds);
    const auto expected = hex_words(c.keystream_hex);
    ASSERT_EQ(expected.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "word " << i;
  }
}

TEST(ChaCha12Rng, StreamFollowsBlockCounterAcrossRefills) {
  // Zero key: words 0..15 are block 0, word 16 opens block 1, word 64 (the
  // first of the second refill) opens block 4.
  ChaCha12Rng rng(ChaChaKey{});
  const auto block0 = hex_words(
      "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
      "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 66; ++i) words.push_back(rng.next_u32());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(words[i], block0[i]) << "word " << i;
  EXPECT_EQ(words[16], 0x4188d50bu);
  EXPECT_EQ(words[17], 0xfe743e20u);
  EXPECT_EQ(words[64], 0xdf2cb7f4u);
  EXPECT_EQ(words[65], 0x9a413c4bu);
}

TEST(ChaCha12Rng, U64TakesLowWordFirstAlsoAcrossARefill) {
  const ChaChaKey key = qn::util::chacha_seed_from_u64(99);
  ChaCha12Rng words(key);
  std::vector<std::uint64_t> w;
  for (int i = 0; i < 130; ++i) w.push_back(words.next_u32());

  ChaCha12Rng even(key);
  EXPECT_EQ(even.next_u64(), w[0] | (w[1] << 32));

  // 63 single words leave one in the buffer: it becomes the low half and the
  // first word of the next refill the high half.
  ChaCha12Rng odd(key);
  for (int i = 0; i < 63; ++i) odd.next_u32();
  EXPECT_EQ(odd.next_u64(), w[63] | (w[64] << 32));
  EXPECT_EQ(odd.next_u32(), w[65]);
}

TEST(ChaChaSeed, Pcg32ExpansionKnownAnswers) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint32_t, 8> words;
  };
  const Case cases[] = {
      {0, {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u, 0x67e71733u,
           0x72ea9bf2u, 0xfe7d8ad7u}},
      {42, {0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u, 0x75c88c2bu, 0x54f7b418u,
            0xa16e448du, 0xf220dfe4u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const ChaChaKey key = qn::util::chacha_seed_from_u64(c.seed);
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t w = static_cast<std::uint32_t>(key[4 * i]) |
                              (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
                              (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
                              (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
      EXPECT_EQ(w, c.words[i]) << "word " << i;
    }
  }
}

TEST(SipHash, KnownAnswers) {
  const auto k = iota_bytes(16);
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= std::uint64_t{k[i]} << (8 * i);
    k1 |= std::uint64_t{k[8 + i]} << (8 * i);
  }
  // The 2-4 case is the reference vector of the SipHash paper; it pins the
  // round function, padding and finalisation shared with 1-3.
  const auto msg15 = iota_bytes(15);
  EXPECT_EQ(qn::util::detail::siphash(msg15, k0, k1, 2, 4), 0xa129ca6149be45e5ull);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0xd1fba762150c532cull},
      {"one_byte", {'a'}, 0x407448d2b89b1813ull},
      {"one_full_word", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 0x3f7b849c0b8e35eaull},
      {"word_and_tail", iota_bytes(15), 0xf30eb725bb91c9eaull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qn::util::siphash13(c.data), c.expected);
  }
}

TEST(SipHash, LengthAndKeysChangeTheHash) {
  const std::vector<std::uint8_t> zero1(1, 0), zero8(8, 0), zero9(9, 0);
  const std::vector<std::uint8_t> empty;
  // Zero padding alone would make these collide; the length byte separates them.
  EXPECT_NE(qn::util::siphash13(empty), qn::util::siphash13(zero1));
  EXPECT_NE(qn::util::siphash13(zero8), qn::util::siphash13(zero9));
  EXPECT_NE(qn::util::siphash13(zero8, 0, 0), qn::util::siphash13(zero8, 1, 0));
  EXPECT_NE(qn::util::siphash13(zero8, 0, 0), qn::util::siphash13(zero8, 0, 1));
}

TEST(ChaCha12Rng, EqualKeysGiveEqualStreams) {
  ChaCha12Rng a = ChaCha12Rng::from_u64(7);
  ChaCha12Rng b = ChaCha12Rng::from_u64(7);
  ChaCha12Rng c = ChaCha12Rng::from_u64(8);
  int differing = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t wa = a.next_u32();
    ASSERT_EQ(wa, b.next_u32()) << "draw " << i;
    if (wa != c.next_u32()) ++differing;
  }
  EXPECT_GT(differing, 990);
}

TEST(ChaCha12Rng, EntropySeededGeneratorsDiffer) {
  ChaCha12Rng a = ChaCha12Rng::from_entropy();
  ChaCha12Rng b = ChaCha12Rng::from_entropy();
  bool any_diff = false;
  for (int i = 0; i < 8; ++i) any_diff |= a.next_u64() != b.next_u64();
  EXPECT_TRUE(any_diff);
}

TEST(ChaCha12Rng, UniformDrawsStayInUnitInterval) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(3);
  const int n = 1 << 18;
  double sum32 = 0.0, sum64 = 0.0;
  for (int i = 0; i < n; ++i) {
    const float u = rng.uniform_f32();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    sum32 += u;
    const double d = rng.uniform_f64();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    sum64 += d;
  }
  EXPECT_NEAR(sum32 / n, 0.5, 0.01);
  EXPECT_NEAR(sum64 / n, 0.5, 0.01);
}

TEST(Ziggurat, TablesCloseEveryLayerWithEqualArea) {
  const auto& t = qn::util::detail::normal_ziggurat_tables();
  const double r = qn::util::detail::kZigguratR;
  EXPECT_EQ(t.x[1], r);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_GT(t.x[i], t.x[i + 1]) << "x not decreasing at " << i;
    EXPECT_NEAR(t.f[i], std::exp(-0.5 * t.x[i] * t.x[i]), 1e-15) << i;
  }
  // Base layer: rectangle x[0] * f(R) holds the same area v as every layer.
  const double v = t.x[0] * t.f[1];
  for (int i = 1; i < 256; ++i) {
    EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), v, 1e-12) << "layer " << i;
  }
  // The top layer is closed by x[256] = 0 and f = 1 rather than by the
  // recurrence; it only has area v when R is the right tail start.
  EXPECT_NEAR(t.x[255] * (1.0 - t.f[255]) / v, 1.0, 1e-9);
  // v is the base rectangle plus the tail integral beyond R.
  const double tail = std::sqrt(std::acos(-1.0) / 2.0) * std::erfc(r / std::sqrt(2.0));
  EXPECT_NEAR(v, r * t.f[1] + tail, 1e-15);
}

TEST(Ziggurat, StandardNormalMoments) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(2024);
  const int n = 1 << 20;
  double sum = 0.0, sum_sq = 0.0, sum_cube = 0.0;
  int within_one = 0, beyond_r = 0;
  for (int i = 0; i < n; ++i) {
    const double z = rng.standard_normal();
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sum_sq += z * z;
    sum_cube += z * z * z;
    if (std::abs(z) < 1.0) ++within_one;
    if (std::abs(z) > qn::util::detail::kZigguratR) ++beyond_r;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n - mean * mean, 1.0, 0.01);
  EXPECT_NEAR(sum_cube / n, 0.0, 0.05);
  EXPECT_NEAR(static_cast<double>(within_one) / n, 0.682689, 0.003);
  // P(|z| > R) = 2.58e-4: about 270 of 2^20 draws come from the tail path.
  EXPECT_GT(beyond_r, 150);
  EXPECT_LT(beyond_r, 420);
}

}  // namespace

namespace {

// Seeking to a word offset gives the stream a fresh generator reaches by
// discarding that many words, across refill boundaries and odd offsets.
TEST(ChaCha12Rng, SeekEqualsDiscarding) {
  for (std::uint64_t seed : {0ull, 7ull, 0x9E3779B97F4A7C15ull}) {
    qn::util::ChaCha12Rng walker = qn::util::ChaCha12Rng::from_u64(seed);
    for (std::uint64_t words = 0; words <= 1200; ++words) {
      qn::util::ChaCha12Rng sought = qn::util::ChaCha12Rng::from_u64(seed);
      sought.seek_words(words);
      qn::util::ChaCha12Rng copy = walker;
      for (int k = 0; k < 70; ++k) ASSERT_EQ(sought.next_u32(), copy.next_u32()) << seed << " " << words << " " << k;
      walker.next_u32();
    }
  }
}

TEST(ChaCha12Rng, SeekFarIntoTheStreamSetsTheBlockCounter) {
  // Word 64g + r of the stream is word r of the refill at block counter 4g.
  const std::uint64_t group = 1ull << 40;
  qn::util::ChaCha12Rng a = qn::util::ChaCha12Rng::from_u64(3);
  a.seek_words(static_cast<unsigned __int128>(group) * 64 + 5);
  qn::util::ChaCha12Rng b = qn::util::ChaCha12Rng::from_u64(3);
  b.seek_words(static_cast<unsigned __int128>(group) * 64);
  for (int k = 0; k < 5; ++k) b.next_u32();
  for (int k = 0; k < 100; ++k) ASSERT_EQ(a.next_u32(), b.next_u32());
  // Offsets past 2^64 words wrap with the 64-bit block counter.
  qn::util::ChaCha12Rng wrapped = qn::util::ChaCha12Rng::from_u64(3);
  wrapped.seek_words((static_cast<unsigned __int128>(1) << 72) + 9);
  qn::util::ChaCha12Rng start = qn::util::ChaCha12Rng::from_u64(3);
  start.seek_words(9);
  for (int k = 0; k < 10; ++k) ASSERT_EQ(wrapped.next_u32(), start.next_u32());
}

TEST(UniformIndex, StaysInRangeWithoutBias) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(7);
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{11}, std::uint64_t{0xFFFFFFFFu},
                           std::uint64_t{0x100000000ull}, std::uint64_t{0xFFFFFFFFFFFFull}}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(uniform_index(rng, n), n) << n;
  }
  // Three buckets, 30000 draws: each within 3% of a third.
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 30000; ++i) ++counts[uniform_index(rng, 3)];
  for (int c : counts) EXPECT_NEAR(c, 10000, 300);
  // The 64-bit road reaches the upper half of a large range.
  bool upper = false;
  for (int i = 0; i < 64 && !upper; ++i) upper = uniform_index(rng, 0x200000000ull) >= 0x100000000ull;
  EXPECT_TRUE(upper);
}

}  // namespace
