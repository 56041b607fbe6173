/*
 * Builds complex matrices through checked factories, multiplies them and flattens them to real
 * tensors. Both factories establish that the buffer holds exactly rows x cols values, and matmul
 * and to_tensor index it on that basis without further checks.
 */
#include "pure/complex_tensor.h"

#include "tensor/observe.h"

namespace qn::pure {

using tensor::TensorError;

tensor::Result<ComplexTensor> ComplexTensor::zeros(std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  const std::uint64_t n = tensor::saturating_product(rows, cols);
  // Sizes beyond what a vector can hold are refused here; constructing the vector would throw
  // std::length_error instead of returning an error.
  if (n > std::vector<Complex>().max_size()) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  return ComplexTensor(rows, cols, std::vector<Complex>(n));
}

tensor::Result<ComplexTensor> ComplexTensor::create(std::size_t rows, std::size_t cols, std::vector<Complex> data) {
  if (rows == 0 || cols == 0) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  const std::uint64_t n = tensor::saturating_product(rows, cols);
  if (data.size() != n) return tensor::fail(TensorError::data_length(n, data.size()));
  return ComplexTensor(rows, cols, std::move(data));
}

tensor::Result<ComplexTensor> ComplexTensor::matmul(const ComplexTensor& other) const {
  if (cols_ != other.rows_) {
    return tensor::fail(TensorError::shape_mismatch({rows_, cols_}, {other.rows_, other.cols_}));
  }
  // The product must start at zero because the loops accumulate into it.
  auto product = zeros(rows_, other.cols_);
  if (!product) return product;
  Complex* out = product->data_.data();
  const std::size_t m = other.cols_;
  for (std::size_t i = 0; i < rows_; ++i) {
    for (std::size_t k = 0; k < cols_; ++k) {
      const Complex a = data_[i * cols_ + k];
      // Row k of `other` is scaled by a and added to output row i, so the inner loop walks both
      // buffers contiguously. Changing the loop order could change the rounding of the sums.
      const Complex* row = other.data_.data() + k * m;
      for (std::size_t j = 0; j < m; ++j) out[i * m + j] = frac::cadd(out[i * m + j], frac::cmul(a, row[j]));
    }
  }
  return product;
}

tensor::Result<tensor::Tensor> ComplexTensor::to_tensor() const {
  tensor::AlignedVec buffer = tensor::AlignedVec::alloc(data_.size() * 2);
  for (std::size_t i = 0; i < data_.size(); ++i) {
    buffer[2 * i] = data_[i].re;
    buffer[2 * i + 1] = data_[i].im;
  }
  return tensor::Tensor::from_aligned(rows_, cols_ * 2, std::move(buffer), tensor::Layout::row_major());
}

}  // namespace qn::pure
