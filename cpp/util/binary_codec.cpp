/*
 * Packs numbers into a growing string and reads them back from memory or from a file descriptor.
 * Reader calls end in take(), which copies from the current window in_ and, for a descriptor,
 * falls through to refill_take() when the window runs short. The position is base_ + pos_, and the
 * descriptor stands at the end of the window, so moving it from outside between calls would break
 * the stream. bytes_in_pieces() reads at explicit offsets and then has to restore that relation
 * itself.
 */
#include "util/binary_codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "util/interrupt.h"

namespace qn::util {

static_assert(std::endian::native == std::endian::little, "the codec copies little-endian bytes as they are");

void BinaryWriter::u32(std::uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void BinaryWriter::u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void BinaryWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void BinaryWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void BinaryWriter::f64_sequence(std::span<const double> values) {
  // The count is written even for an empty span; three values take 8 + 24 = 32 bytes.
  u64(values.size());
  out_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

BinaryReader::BinaryReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(std::max<std::size_t>(buffer_size, 8), '\0') {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) {
      // Sizes count from the starting offset: a 100-byte file opened at offset 40 has 60 bytes to
      // give. For a pipe, or an offset past the end, the size stays kUnknown.
      file_size_ = static_cast<std::uint64_t>(st.st_size - at);
      start_ = static_cast<std::uint64_t>(at);
    }
  }
}

std::uint64_t BinaryReader::remaining() const {
  if (fd_ < 0) return in_.size() - pos_;
  if (file_size_ == kUnknown) return kUnknown;
  // A file that grows while being read can carry the position past the size recorded at the start;
  // the test keeps the unsigned difference from wrapping.
  return file_size_ > position() ? file_size_ - position() : 0;
}

bool BinaryReader::take(void* dst, std::size_t n) {
  // Comparing with the bytes left, rather than adding n to pos_, can't overflow on a huge n.
  if (in_.size() - pos_ >= n) {
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  if (fd_ < 0) return false;
  return refill_take(static_cast<char*>(dst), n);
}

// The buffered rest first, then large reads straight into `dst` and small
// ones through a refilled buffer.
bool BinaryReader::refill_take(char* dst, std::size_t n) {
  const std::size_t have = in_.size() - pos_;
  if (have > 0) std::memcpy(dst, in_.data() + pos_, have);
  dst += have;
  n -= have;
  // The whole window is counted, including what was consumed earlier. With 8192 bytes buffered and
  // pos_ at 8190, an 8-byte read copies 2, sets base_ to 8192, refills and leaves pos_ at 6, so
  // the position is 8198.
  base_ += in_.size();
  in_ = {};
  pos_ = 0;
  const bool direct = n >= buf_.size();
  char* into = direct ? dst : buf_.data();
  const std::size_t want = direct ? n : buf_.size();
  std::size_t got = 0;
  // Asks for a full buffer but stops once n bytes are there, so a slow pipe isn't made to fill it.
  while (got < n) {
    const ssize_t r = ::read(fd_, into + got, want - got);
    if (r < 0) {
      if (retry_after_interrupt()) continue;
      err_ = errno;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (direct) {
    base_ += got;
    return got == n;
  }
  in_ = std::string_view(buf_.data(), got);
  if (got < n) return false;
  std::memcpy(dst, buf_.data(), n);
  pos_ = n;
  return true;
}

bool BinaryReader::u32(std::uint32_t& out) { return take(&out, sizeof out); }
bool BinaryReader::u64(std::uint64_t& out) { return take(&out, sizeof out); }
bool BinaryReader::f32(float& out) { return take(&out, sizeof out); }
bool BinaryReader::f64(double& out) { return take(&out, sizeof out); }
// A zero-length read succeeds without touching dst.
bool BinaryReader::bytes(void* dst, std::size_t n) { return n == 0 || take(dst, n); }

bool BinaryReader::bytes_in_pieces(void* dst, std::size_t n, std::size_t piece_bytes, const PieceRunner& run) {
  if (fd_ < 0 || file_size_ == kUnknown || piece_bytes == 0 || n <= piece_bytes) return bytes(dst, n);
  char* out = static_cast<char*>(dst);
  const std::size_t have = std::min(in_.size() - pos_, n);
  if (have > 0) std::memcpy(out, in_.data() + pos_, have);
  pos_ += have;
  if (have == n) return true;
  out += have;
  const std::size_t rest = n - have;
  // The buffer is used up: the descriptor stands right behind it.
  base_ += in_.size();
  in_ = {};
  pos_ = 0;
  const std::uint64_t at = start_ + base_;
  // Rounds up: 10 bytes in pieces of 4 make three pieces of 4, 4 and 2.
  const std::size_t pieces = (rest + piece_bytes - 1) / piece_bytes;
  // Per piece: 0 when read whole, an errno, or -1 when the file ended first.
  std::vector<int> fault(pieces, 0);
  run(pieces, [&](std::size_t i) {
    // Each piece writes only its own range of the destination and its own fault slot, and pread
    // leaves the shared file offset alone, so pieces can run side by side without a lock.
    const std::size_t begin = i * piece_bytes;
    const std::size_t len = std::min(piece_bytes, rest - begin);
    std::size_t got = 0;
    while (got < len) {
      const ssize_t r = ::pread(fd_, out + begin + got, len - got, static_cast<off_t>(at + begin + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        fault[i] = r < 0 ? errno : -1;
        return;
      }
      got += static_cast<std::size_t>(r);
    }
  });
  // Scanning by index makes the result independent of the order in which pieces finished; an early
  // end is reported as error 0.
  for (const int f : fault) {
    if (f != 0) {
      err_ = f > 0 ? f : 0;
      return false;
    }
  }
  // The pieces didn't move the descriptor, so it is placed behind them for the next refill.
  if (::lseek(fd_, static_cast<off_t>(at + rest), SEEK_SET) < 0) {
    err_ = errno;
    return false;
  }
  base_ += rest;
  return true;
}

bool BinaryReader::text(std::string& out, std::uint64_t n) {
  out.clear();
  const std::uint64_t left = remaining();
  // Rejects an impossible length before any memory is requested for it.
  if (left != kUnknown && n > left) return false;
  // Unknown length: grow by chunks as the bytes arrive.
  constexpr std::uint64_t kChunk = 1 << 16;
  while (out.size() < n) {
    const std::size_t old = out.size();
    const std::uint64_t want = left != kUnknown ? n - old : std::min<std::uint64_t>(n - old, kChunk);
    out.resize(old + static_cast<std::size_t>(want));
    if (!take(out.data() + old, static_cast<std::size_t>(want))) return false;
  }
  return true;
}

bool BinaryReader::f64_sequence(std::vector<double>& out) {
  std::uint64_t count = 0;
  return u64(count) && f64_values(out, count);
}

bool BinaryReader::f64_values(std::vector<double>& out, std::uint64_t count) {
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveAhead)));
  // Whole chunks of values as far as the bytes go; the vector grows as they arrive.
  std::uint64_t left = count;
  while (left > 0) {
    // A count of 300000 is read as 131072, 131072 and 37856 values, so a false count costs at most
    // one chunk beyond the data present.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxReserveAhead));
    const std::size_t old = out.size();
    out.resize(old + chunk);
    if (!take(out.data() + old, chunk * sizeof(double))) return false;
    left -= chunk;
  }
  return true;
}

}  // namespace qn::util
