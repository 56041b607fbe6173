// A small rows x cols matrix of single-precision complex values (row-major,
// re then im), carrying text spectra and complex waves into the tapes. A plain
// value: cloning copies the buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "frac/complex.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::pure {

using frac::Complex;

class ComplexTensor {
 public:
  // rows and cols must both be non-zero (InvalidDimensions).
  static tensor::Result<ComplexTensor> zeros(std::size_t rows, std::size_t cols);
  // DataLength when data does not hold rows x cols values.
  static tensor::Result<ComplexTensor> create(std::size_t rows, std::size_t cols, std::vector<Complex> data);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  const std::vector<Complex>& data() const { return data_; }

  // The complex product, accumulated in the order i, k, j in single precision.
  tensor::Result<ComplexTensor> matmul(const ComplexTensor& other) const;
  // Real tensor of rows x 2·cols: column 2j the real, 2j + 1 the imaginary part.
  tensor::Result<tensor::Tensor> to_tensor() const;

 private:
  ComplexTensor(std::size_t rows, std::size_t cols, std::vector<Complex> data)
      : data_(std::move(data)), rows_(rows), cols_(cols) {}
  std::vector<Complex> data_;
  std::size_t rows_;
  std::size_t cols_;
};

}  // namespace qn::pure
