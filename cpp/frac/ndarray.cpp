/*
 * Builds row-major float arrays, walks their index space and holds byte masks. The iterator's step
 * count equals the flat position the strides give, so callers can address a mask by counting
 * steps.
 */
#include "frac/ndarray.h"

namespace qn::frac {

std::optional<NdArray> NdArray::from_shape_vec(std::vector<std::size_t> shape, std::vector<float> data) {
  std::size_t count = 1;
  for (std::size_t d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
  }
  if (count != data.size()) return std::nullopt;
  NdArray a;
  a.strides_.assign(shape.size(), 1);
  // Each stride is the product of the later axis lengths: shape {2,3,4} gives {12,4,1}.
  for (std::size_t k = shape.size(); k-- > 1;) a.strides_[k - 1] = a.strides_[k] * shape[k];
  a.shape_ = std::move(shape);
  a.data_ = std::move(data);
  return a;
}

float NdArray::at(std::span<const std::size_t> index) const {
  std::size_t flat = 0;
  for (std::size_t k = 0; k < index.size(); ++k) flat += index[k] * strides_[k];
  return data_[flat];
}

MultiIndexIter::MultiIndexIter(std::vector<std::size_t> shape) : shape_(std::move(shape)), index_(shape_.size(), 0) {
  for (std::size_t d : shape_) {
    if (d == 0) done_ = true;
  }
}

// Carries like an odometer: for shape {2,3}, {0,2} is followed by {1,0}. Wrapping the first axis,
// or having no axes, ends the walk.
void MultiIndexIter::next() {
  for (std::size_t k = shape_.size(); k-- > 0;) {
    if (++index_[k] < shape_[k]) return;
    index_[k] = 0;
  }
  done_ = true;
}

ByteMask::ByteMask(std::span<const std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  bytes_.assign(count, 0);
}

std::size_t ByteMask::sum() const {
  std::size_t s = 0;
  for (std::uint8_t b : bytes_) s += b;
  return s;
}

}  // namespace qn::frac
