#include "util/binary_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qn::util {

static_assert(std::endian::native == std::endian::little, "the codec copies little-endian bytes as they are");

void BinaryWriter::u32(std::uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void BinaryWriter::u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void BinaryWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void BinaryWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void BinaryWriter::f64_sequence(std::span<const double> values) {
  u64(values.size());
  out_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

bool BinaryReader::take(void* dst, std::size_t n) {
  if (in_.size() - pos_ < n) return false;
  std::memcpy(dst, in_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool BinaryReader::u32(std::uint32_t& out) { return take(&out, sizeof out); }
bool BinaryReader::u64(std::uint64_t& out) { return take(&out, sizeof out); }
bool BinaryReader::f32(float& out) { return take(&out, sizeof out); }
bool BinaryReader::f64(double& out) { return take(&out, sizeof out); }

bool BinaryReader::f64_sequence(std::vector<double>& out) {
  std::uint64_t count = 0;
  if (!u64(count)) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveAhead)));
  // Whole chunks of values as far as the bytes go; the vector grows as they arrive.
  std::uint64_t left = count;
  while (left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxReserveAhead));
    if ((in_.size() - pos_) / sizeof(double) < chunk) return false;
    const std::size_t old = out.size();
    out.resize(old + chunk);
    std::memcpy(out.data() + old, in_.data() + pos_, chunk * sizeof(double));
    pos_ += chunk * sizeof(double);
    left -= chunk;
  }
  return true;
}

}  // namespace qn::util
