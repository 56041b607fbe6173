// Small helpers the layers and losses share for their value checks.
#pragma once

#include <cmath>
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

// NonFiniteValue (label, v) unless v is finite: one stage of a per-element formula.
inline tensor::Status check_stage(const char* label, float v) {
  if (std::isfinite(v)) return {};
  return tensor::fail(tensor::TensorError::non_finite_value(label, v));
}

// NonHyperbolicCurvature unless the curvature is finite and negative.
inline tensor::Status check_hyperbolic(float curvature) {
  if (std::isfinite(curvature) && curvature < 0.0f) return {};
  return tensor::fail(tensor::TensorError::non_hyperbolic_curvature(curvature));
}

// Whether rows or cols is 0.
inline bool is_empty_shape(const tensor::Tensor& t) { return t.rows() == 0 || t.cols() == 0; }

// rows x cols, saturating at the largest size.
std::size_t element_count(const tensor::Tensor& t);

// The running f32 sum 0.01, 0.02, ... of `count` values: each value is the
// previous one plus 0.01, rounded to f32 after every addition.
std::vector<float> f32_ramp(std::size_t count);

}  // namespace qn::nn
