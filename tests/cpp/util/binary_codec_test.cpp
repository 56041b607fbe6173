#include "util/binary_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::util::BinaryReader;
using qn::util::BinaryWriter;

TEST(BinaryCodec, LittleEndianFieldsAndSequences) {
  BinaryWriter w;
  w.u32(0x01020304u);
  w.u64(0x1122334455667788ull);
  w.f32(-1.5f);
  const std::vector<double> seq = {0.5, std::numeric_limits<double>::quiet_NaN(), -0.0};
  w.f64_sequence(seq);
  const std::string& b = w.bytes();
  ASSERT_EQ(b.size(), 4u + 8u + 4u + 8u + 24u);
  EXPECT_EQ(b.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(b.substr(4, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(b.substr(12, 4), std::string("\x00\x00\xC0\xBF", 4));
  EXPECT_EQ(b.substr(16, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  BinaryReader r(b);
  std::uint32_t a = 0;
  std::uint64_t c = 0;
  float f = 0;
  std::vector<double> out;
  ASSERT_TRUE(r.u32(a) && r.u64(c) && r.f32(f) && r.f64_sequence(out));
  EXPECT_EQ(a, 0x01020304u);
  EXPECT_EQ(c, 0x1122334455667788ull);
  EXPECT_EQ(f, -1.5f);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(seq[i]));
  EXPECT_EQ(r.position(), b.size());
  EXPECT_FALSE(r.u32(a));
}

TEST(BinaryCodec, CountsAreTrustedOnlyAsFarAsTheBytesGo) {
  const std::size_t n = BinaryReader::kMaxReserveAhead * 2 + 5;  // three chunks
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i);
  BinaryWriter w;
  w.f64_sequence(values);
  const std::string b = w.take();
  std::vector<double> out;
  ASSERT_TRUE(BinaryReader(b).f64_sequence(out));
  EXPECT_EQ(out, values);
  EXPECT_FALSE(BinaryReader(std::string_view(b).substr(0, b.size() - 1)).f64_sequence(out));
  // A count of 2^62 values over 16 bytes fails without reserving them.
  BinaryWriter lie;
  lie.u64(std::uint64_t{1} << 62);
  lie.f64(1.0);
  lie.f64(2.0);
  std::vector<double> small;
  EXPECT_FALSE(BinaryReader(lie.bytes()).f64_sequence(small));
  EXPECT_LE(small.capacity(), BinaryReader::kMaxReserveAhead);
}

}  // namespace
