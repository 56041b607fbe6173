// Conversions of the vision bindings between Python values and matrices,
// shared by the vision and canvas classes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "python/frame/frame.h"
#include "tensor/tensor.h"

namespace qn::py {

// Row-major rows x cols values of a Tensor of that shape (ValueError "expected
// tensor shape (r, c), received (r', c')") or of a sequence of sequences of
// floats (TypeError "expected a Tensor or sequence of sequences of floats";
// ValueError "expected {} rows, received {}" and "row {} expected {} columns,
// received {}").
std::vector<float> extract_matrix_values(nb::handle value, std::size_t rows, std::size_t cols);

// "l1", "l2", "linf" (NaN skipped) and "mean" of the values, f32 sums in index
// order; all 0 for no values.
std::map<std::string, float> norm_summary(const std::vector<float>& values);

// A new list of rows, each a list of cols floats, from the stored values.
nb::object tensor_to_rows(const tensor::Tensor& tensor);


}  // namespace qn::py
