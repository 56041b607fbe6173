/*
 * Keeps one tensor and the running sum of its gradients. Gradients are added up first, then a step
 * subtracts the scaled sum and zeroes it, leaving the accumulator present for the next round.
 * Incoming tensors must match the value's shape, and a mismatch is returned as an error with
 * nothing changed.
 */
#include "nn/parameter.h"

#include <cmath>
#include <vector>

namespace qn::nn {

using tensor::Tensor;
using tensor::TensorError;

namespace {
bool same_shape(const Tensor& a, const Tensor& b) { return a.rows() == b.rows() && a.cols() == b.cols(); }
}  // namespace

tensor::Status Parameter::load_value(const Tensor& value) {
  if (!same_shape(value_, value)) return std::unexpected(TensorError::shape_mismatch(value_.shape(), value.shape()));
  value_ = value;
  return {};
}

tensor::Status Parameter::accumulate(const Tensor& grad) {
  if (!same_shape(value_, grad)) return std::unexpected(TensorError::shape_mismatch(value_.shape(), grad.shape()));
  if (!gradient_) {
    gradient_ = grad;
    return {};
  }
  std::span<float> acc = gradient_->make_data_mut();
  std::span<const float> add = grad.data();
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += add[i];
  return {};
}

void Parameter::zero_accumulators() {
  if (!gradient_) return;
  for (float& v : gradient_->make_data_mut()) v = 0.0f;
}

tensor::Status Parameter::apply_step(float fallback_lr) {
  if (!(std::isfinite(fallback_lr) && fallback_lr > 0.0f))
    return std::unexpected(TensorError::non_positive_learning_rate(fallback_lr));
  // Having no gradient counts as success, but only after the rate check, so a bad rate is reported
  // either way.
  if (!gradient_) return {};
  if (!same_shape(value_, *gradient_))
    return std::unexpected(TensorError::shape_mismatch(value_.shape(), gradient_->shape()));
  std::span<const float> g = gradient_->data();
  std::span<const float> v = value_.data();
  // Results are staged here so that a failure at a late element leaves both value and gradient
  // untouched.
  std::vector<float> updated(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float delta = g[i] * fallback_lr;
    // Finite factors can still overflow: 1e30 times 1e10 exceeds the float range.
    if (!std::isfinite(delta)) return std::unexpected(TensorError::non_finite_value("parameter_delta", delta));
    updated[i] = v[i] - delta;
    if (!std::isfinite(updated[i]))
      return std::unexpected(TensorError::non_finite_value("parameter_update", updated[i]));
  }
  std::span<float> out = value_.data_mut();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = updated[i];
  for (float& x : gradient_->make_data_mut()) x = 0.0f;
  return {};
}

}  // namespace qn::nn
