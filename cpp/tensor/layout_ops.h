// Structural tensor operations: layout conversion, reshape, row concatenation
// and transposition. They move or share values without arithmetic.
//
// to_layout between equal layouts and reshape of a row-major tensor share the
// input's storage; everything else builds a fresh buffer. reshape, cat_rows and
// transpose report their op and metadata events; to_layout reports nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::tensor {

// The same logical values in `target`; UnsupportedLayout for Tiled on either
// side or for chimera parameters that do not fit the column count.
Result<Tensor> to_layout(const Tensor& tensor, Layout target);

// A rows x cols chimera buffer with the given stripes and tile as a row-major tensor.
Result<Tensor> chimera_to_row_major(std::span<const float> values, std::size_t rows,
                                    std::size_t cols, std::uint32_t stripes, std::uint32_t tile);

// A row-major view of the new shape over the same values (converting a
// non-row-major input first). DataLength when the element counts differ.
Result<Tensor> reshape(const Tensor& tensor, std::size_t new_rows, std::size_t new_cols);

// A new row-major tensor holding the rows of every tensor, in order.
// EmptyInput for an empty list, ShapeMismatch for a different column count.
Result<Tensor> cat_rows(std::span<const Tensor> tensors);

// The cols x rows transpose as a new row-major tensor. Only a strict-mode GPU
// failure (or a GPU result of the wrong length) is an error.
Result<Tensor> transpose_with_backend(const Tensor& tensor, TensorBackend backend);
// transpose_with_backend with Auto; never fails.
Tensor transpose(const Tensor& tensor);

namespace detail {
// The tensor itself when it is row-major; a row-major copy of a col-major or
// chimera tensor; the tensor itself when it cannot be converted (its storage is
// then read as it lies). Operations that index r x cols + c read through it.
Tensor row_major_view(const Tensor& tensor);

// Wraps a freshly computed buffer of exactly rows x cols values as a
// row-major tensor (a size mismatch is a broken invariant: qn::Panic).
Tensor row_major_result(std::size_t rows, std::size_t cols, AlignedVec buffer);
}  // namespace detail

}  // namespace qn::tensor
