// Compact binary codec: fixed-width little-endian integers and IEEE 754
// floats, and sequences written as a u64 count followed by their elements.
// No header, no padding. The reader never trusts a count further than the
// bytes go: it reserves at most kMaxReserveAhead values before reading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

class BinaryWriter {
 public:
  explicit BinaryWriter(std::size_t reserve = 0) { out_.reserve(reserve); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f32(float v);
  void f64(double v);
  void f64_sequence(std::span<const double> values);
  void bytes(std::string_view raw) { out_.append(raw); }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads from bytes in memory, or streams an open file through a buffer.
class BinaryReader {
 public:
  static constexpr std::size_t kMaxReserveAhead = 131072;

  explicit BinaryReader(std::string_view bytes) : in_(bytes) {}
  // Reads the file descriptor (not owned) from its current offset through a
  // buffer of `buffer_size` bytes; a read larger than the buffer goes
  // straight into its destination.
  explicit BinaryReader(int fd, std::size_t buffer_size = 8192);
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  // Each returns false, leaving `out` unspecified, when the bytes end first or
  // a read of the file fails (then error() holds its errno).
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool f32(float& out);
  bool f64(double& out);
  bool f64_sequence(std::vector<double>& out);
  // The values of a sequence whose count was read already.
  bool f64_values(std::vector<double>& out, std::uint64_t count);
  // `n` raw bytes into `dst`.
  bool bytes(void* dst, std::size_t n);
  // Runs piece(i) once for every i < pieces, in any order, possibly side by side.
  using PieceRunner = std::function<void(std::size_t pieces, const std::function<void(std::size_t)>& piece)>;
  // The same as bytes(), but from a regular file the part past the buffered
  // bytes is read in pieces of `piece_bytes` at their own file offsets, handed
  // to `run`. The first piece in file order that fails decides the result, as
  // it would for one sequential read; afterwards the reader continues behind
  // the `n` bytes.
  bool bytes_in_pieces(void* dst, std::size_t n, std::size_t piece_bytes, const PieceRunner& run);
  // `n` raw bytes as a string, never reserving more than the input can still
  // supply (a corrupt length ends in false, not in a huge allocation).
  bool text(std::string& out, std::uint64_t n);

  // Bytes consumed so far.
  std::size_t position() const { return base_ + pos_; }
  // Bytes known to be left: the rest of the text or of a regular file; for
  // another kind of file, nullopt-like kUnknown.
  static constexpr std::uint64_t kUnknown = UINT64_MAX;
  std::uint64_t remaining() const;
  // errno of the failed read, 0 when the input simply ended.
  int error() const { return err_; }

 private:
  bool take(void* dst, std::size_t n);
  bool refill_take(char* dst, std::size_t n);
  std::string_view in_;  // the text, or the buffered window of the file
  std::size_t pos_ = 0;  // within in_
  std::size_t base_ = 0;  // file bytes before in_
  int fd_ = -1;
  std::uint64_t file_size_ = kUnknown;  // regular file: its size from the start offset
  std::uint64_t start_ = 0;             // regular file: the descriptor's offset at the start
  std::string buf_;
  int err_ = 0;
};

}  // namespace qn::util
