// A small owned n-dimensional f32 array (row-major storage with shape and strides)
// and a byte mask of the same kind, for the scale-stack scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qn::frac {

class NdArray {
 public:
  // nullopt when the product of shape differs from data.size() (or overflows).
  // An empty shape holds exactly one value.
  static std::optional<NdArray> from_shape_vec(std::vector<std::size_t> shape, std::vector<float> data);

  std::size_t ndim() const { return shape_.size(); }
  const std::vector<std::size_t>& shape() const { return shape_; }
  const std::vector<std::size_t>& strides() const { return strides_; }
  std::size_t size() const { return data_.size(); }
  std::span<const float> data() const { return data_; }
  // Element at a full multi-index (one coordinate per axis, each in range).
  float at(std::span<const std::size_t> index) const;

 private:
  NdArray() = default;
  std::vector<std::size_t> shape_;
  std::vector<std::size_t> strides_;
  std::vector<float> data_;
};

// Visits every multi-index of shape in row-major order (last axis fastest).
// A zero-length axis yields no index; an empty shape yields the single empty index.
class MultiIndexIter {
 public:
  explicit MultiIndexIter(std::vector<std::size_t> shape);
  // Current index; valid while !done().
  std::span<const std::size_t> index() const { return index_; }
  bool done() const { return done_; }
  void next();

 private:
  std::vector<std::size_t> shape_;
  std::vector<std::size_t> index_;
  bool done_ = false;
};

// Zero-filled byte mask of a given shape.
class ByteMask {
 public:
  explicit ByteMask(std::span<const std::size_t> shape);
  std::size_t size() const { return bytes_.size(); }
  void set(std::size_t flat, std::uint8_t value) { bytes_[flat] = value; }
  std::uint8_t get(std::size_t flat) const { return bytes_[flat]; }
  std::size_t sum() const;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qn::frac
