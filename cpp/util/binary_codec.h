// Compact binary codec: fixed-width little-endian integers and IEEE 754
// floats, and sequences written as a u64 count followed by their elements.
// No header, no padding. The reader never trusts a count further than the
// bytes go: it reserves at most kMaxReserveAhead values before reading them.
#pragma once

#include <cstddef>
#include <cstdint>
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
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class BinaryReader {
 public:
  static constexpr std::size_t kMaxReserveAhead = 131072;

  explicit BinaryReader(std::string_view bytes) : in_(bytes) {}
  // Each returns false, leaving `out` unspecified, when the bytes end first.
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool f32(float& out);
  bool f64(double& out);
  bool f64_sequence(std::vector<double>& out);
  std::size_t position() const { return pos_; }

 private:
  bool take(void* dst, std::size_t n);
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace qn::util
