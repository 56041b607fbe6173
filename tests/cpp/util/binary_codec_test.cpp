/*
 * Checks that BinaryWriter's bytes have a fixed little-endian layout and that BinaryReader gets
 * the same values back from memory, a pipe or a regular file. Each round trip writes fields, takes
 * the bytes, and reads them in the same order, since the tests pass no field names or types along.
 * The remaining cases make the input too short or its counts too large, and check that reads
 * return false without large reservations. For descriptors, error() then tells an early end, where
 * it is 0, from a failed system call, where it holds the errno value.
 */
#include "util/binary_codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/temp_dir.h"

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
  // The sequence takes 8 bytes for its count and 3 * 8 = 24 for its values, so the total is 48.
  ASSERT_EQ(b.size(), 4u + 8u + 4u + 8u + 24u);
  EXPECT_EQ(b.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(b.substr(4, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  // -1.5f has the bit pattern 0xBFC00000, stored low byte first.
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
  // Comparing bits rather than values lets the NaN match itself and tells -0.0 from 0.0.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(seq[i]));
  EXPECT_EQ(r.position(), b.size());
  EXPECT_FALSE(r.u32(a));
}

TEST(BinaryCodec, CountsAreTrustedOnlyAsFarAsTheBytesGo) {
  // Two full chunks and a remainder of five values make the output grow past its first
  // reservation.
  const std::size_t n = BinaryReader::kMaxReserveAhead * 2 + 5;  // three chunks
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i);
  BinaryWriter w;
  w.f64_sequence(values);
  const std::string b = w.take();
  std::vector<double> out;
  ASSERT_TRUE(BinaryReader(b).f64_sequence(out));
  EXPECT_EQ(out, values);
  // Without its last byte the input holds only seven of the final value's eight bytes, so the
  // whole read must fail although the count is intact.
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

namespace {

// A file read through the small buffer: fields that straddle refills, a large
// read that bypasses the buffer, the early end and a read error.
TEST(BinaryCodec, StreamsAFileThroughItsBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  BinaryWriter w;
  for (std::uint32_t i = 0; i < 5; ++i) w.u64(0x0101010101010101ull * i);
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  w.bytes(big);
  w.u32(0xabcdef01u);
  w.u32(7);  // a cut-short u64 follows: four bytes only
  const std::string bytes = w.take();
  // The 100048 bytes can exceed what a pipe holds, so writing them all before reading could block
  // for ever. A thread feeds them while the reader drains, and closing the write end is what lets
  // the reader see the end.
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      ASSERT_GT(::write(fds[1], bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)), 0);
    }
    ::close(fds[1]);
  });
  // With 12 bytes of buffer and 8-byte fields, the second value covers bytes 8 to 15 and so
  // crosses the first refill. A pipe has no known length, hence kUnknown below.
  BinaryReader r(fds[0], 12);
  EXPECT_EQ(r.remaining(), BinaryReader::kUnknown);
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::uint64_t v = 0;
    ASSERT_TRUE(r.u64(v));
    EXPECT_EQ(v, 0x0101010101010101ull * i);
  }
  std::string got(big.size(), '\0');
  ASSERT_TRUE(r.bytes(got.data(), got.size()));
  EXPECT_EQ(got, big);
  std::uint32_t tag = 0;
  ASSERT_TRUE(r.u32(tag));
  EXPECT_EQ(tag, 0xabcdef01u);
  std::uint64_t cut = 0;
  EXPECT_FALSE(r.u64(cut));
  EXPECT_EQ(r.error(), 0);
  writer.join();
  ::close(fds[0]);

  // A directory can be opened read-only, but read() on it fails with EISDIR, which gives a real
  // read error without special setup.
  const int dir = ::open("/", O_RDONLY);
  ASSERT_GE(dir, 0);
  BinaryReader from_dir(dir);
  EXPECT_FALSE(from_dir.u64(cut));
  EXPECT_EQ(from_dir.error(), EISDIR);
  ::close(dir);
}

// Pieces read at their own offsets, here in reverse order, from a file
// opened past a prefix: the bytes land in place, the reader goes on behind
// them, and a request beyond the end fails as a plain read would.
TEST(BinaryCodec, ReadsARegularFileInPieces) {
  qn::testfs::TempDir dir;
  BinaryWriter w;
  w.bytes("prefix");
  w.u64(0x0102030405060708ull);
  std::string big(50000, '\0');
  // i * 13 alone repeats every 256 bytes once cut to a char; adding i / 256 makes neighbouring
  // blocks differ, so a piece put down 256 bytes off would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 256);
  w.bytes(big);
  w.u32(0xfeedbeefu);
  const std::string path = dir.write("f.bin", w.take()).string();
  const BinaryReader::PieceRunner reversed = [](std::size_t pieces, const std::function<void(std::size_t)>& piece) {
    for (std::size_t i = pieces; i-- > 0;) piece(i);
  };
  // Neither 7 nor 4096 divides the data evenly, so those runs end in a short piece, while 50000
  // can cover everything in one.
  for (const std::size_t piece_bytes : {std::size_t{7}, std::size_t{4096}, std::size_t{49999}, std::size_t{50000}}) {
    SCOPED_TRACE(piece_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 6, SEEK_SET), 6);
    BinaryReader r(fd, 12);
    std::uint64_t head = 0;
    ASSERT_TRUE(r.u64(head));  // leaves four bytes of `big` in the buffer
    EXPECT_EQ(head, 0x0102030405060708ull);
    std::string got(big.size(), '\0');
    ASSERT_TRUE(r.bytes_in_pieces(got.data(), got.size(), piece_bytes, reversed));
    EXPECT_EQ(got, big);
    // Positions count from where the reader started, not from the start of the file: the six
    // prefix bytes are left out.
    EXPECT_EQ(r.position(), 8 + big.size());
    EXPECT_EQ(r.remaining(), 4u);
    std::uint32_t tag = 0;
    ASSERT_TRUE(r.u32(tag));
    EXPECT_EQ(tag, 0xfeedbeefu);
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  BinaryReader r(fd, 12);
  // Read from its start, the file has 6 + 8 + 50000 + 4 = 50018 bytes, fewer than the 50100 asked
  // for.
  std::string past(big.size() + 100, '\0');
  EXPECT_FALSE(r.bytes_in_pieces(past.data(), past.size(), 4096, reversed));
  EXPECT_EQ(r.error(), 0);
  ::close(fd);
}

TEST(BinaryCodec, TextNeverReservesMoreThanTheInputHolds) {
  BinaryWriter w;
  w.bytes("abcdef");
  const std::string bytes = w.take();
  BinaryReader r(bytes);
  std::string out;
  EXPECT_FALSE(r.text(out, std::uint64_t{1} << 60));
  EXPECT_LE(out.capacity(), 64u);
  // The refused request consumed nothing, so this read still begins at "a" and leaves two of the
  // six bytes.
  ASSERT_TRUE(r.text(out, 4));
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(r.remaining(), 2u);
}

}  // namespace
