// A small labelled-contraction evaluator (an einsum of two operands): each
// operand is a row-major array with one label per dimension, and the output
// lists the labels it keeps; every other label is summed over. Each output
// value is the f32 sum, started at 0 and accumulated in order with the first
// contracted label outermost, of operand-1 value x operand-2 value (a separate
// multiply and add), so its bits are fixed by that order. The convolution's
// contraction (p, s) x (o, s) -> (p, o) runs vectorised across o and spread
// over the pool, giving the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// The sizes found at `indices`, in order. An index past `sizes` is a broken
// invariant (qn::Panic).
std::vector<std::size_t> collect_indexed_rows(std::span<const std::uint64_t> indices, std::span<const std::size_t> sizes);

// For every label in order, its index in `table`. A label missing from the
// table is a broken invariant (qn::Panic).
std::vector<std::uint64_t> collect_pair_buffer(std::u32string_view labels, std::u32string_view table);

struct LabelledOperand {
  const tensor::Tensor* values;       // its values in row-major order
  std::span<const std::size_t> dims;  // one size per label
  std::u32string_view labels;
};

// Checks, in order: each operand's dimension product (InvalidDimensions
// (rows, cols) on overflow) against its value count (DataLength (product,
// count)), operand 1 first; then a label seen again with another size
// (InvalidDimensions (bound size, new size)). The result is rows x cols with
// rows the first output label's size and cols the product of the others (1
// when there are none). Output labels must be operand labels.
tensor::Result<tensor::Tensor> labelled_contraction(const LabelledOperand& a, const LabelledOperand& b,
                                                    std::u32string_view output);

}  // namespace qn::nn
