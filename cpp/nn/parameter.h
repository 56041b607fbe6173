// A named trainable tensor with its gradient accumulator.
//
// This build carries the plain-gradient accumulator only: gradients added by
// accumulate() are summed into one tensor of the value's shape, and
// apply_step() subtracts fallback_lr times that sum. The hyperbolic and
// Euclidean gradient tapes attach here once the tape library exists.
//
// Thread safety: a Parameter belongs to its layer; one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

class Parameter {
 public:
  // No gradient yet.
  Parameter(std::string name, tensor::Tensor value) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const { return name_; }
  const tensor::Tensor& value() const { return value_; }
  const std::optional<tensor::Tensor>& gradient() const { return gradient_; }

  // ShapeMismatch (value shape, given shape) unless the shapes agree; then the
  // value shares the given tensor's storage.
  tensor::Status load_value(const tensor::Tensor& value);
  // ShapeMismatch (value shape, grad shape) unless the shapes agree; the first
  // gradient is kept as given (shared storage), later ones are added into it.
  tensor::Status accumulate(const tensor::Tensor& grad);
  // Zeroes the gradient when there is one (it stays present).
  void zero_accumulators();
  // NonPositiveLearningRate unless fallback_lr is finite and > 0; then
  // value -= fallback_lr * gradient and the gradient is zeroed. A non-finite
  // delta ("parameter_delta") or update ("parameter_update") fails before any
  // value is written.
  tensor::Status apply_step(float fallback_lr);

 private:
  std::string name_;
  tensor::Tensor value_;
  std::optional<tensor::Tensor> gradient_;
};

}  // namespace qn::nn
