// Small helpers the layers and losses share for their value checks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// A NonFiniteValue of a called operation reported under the caller's label
// (same value); any other error unchanged.
inline tensor::TensorError relabel_non_finite(const tensor::TensorError& e, const char* label) {
  if (e.kind() == tensor::TensorError::Kind::NonFiniteValue) return tensor::TensorError::non_finite_value(label, e.f0());
  return e;
}

// NonFiniteValue (label, value) for the first NaN or infinite value in storage order.
inline tensor::Status check_values(const tensor::Tensor& t, const char* label) {
  return tensor::check_finite(label, t.data());
}

// rows x cols, saturating at the largest size.
std::size_t element_count(const tensor::Tensor& t);

// The running f32 sum 0.01, 0.02, ... of `count` values: each value is the
// previous one plus 0.01, rounded to f32 after every addition.
std::vector<float> f32_ramp(std::size_t count);

}  // namespace qn::nn
