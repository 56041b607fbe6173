// The fully connected layer: output = input x weight + bias, one row per
// sample. The weight is multiplied through its parameter's cached packed
// copies (plain for forward, transposed for the input gradient) with the bias
// folded into the forward product; backward hands batch-mean gradients
// (scaled by 1 / rows) to Parameter::accumulate.
//
// Parameters, in visiting order: "{name}::weight" (input_dim x output_dim,
// the f32 ramp 0.01, 0.02, ... in row-major order) and "{name}::bias"
// (1 x output_dim, zeros). No other state: backward receives the forward
// input again (a spare weight-gradient buffer is kept between backward
// passes; it holds no values that matter). Neither pass emits events of its own.
//
// Thread safety: one thread at a time (the packed caches are unsynchronised).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class Linear final : public Module {
 public:
  // InvalidDimensions (input_dim, output_dim) when either is 0 or the weight
  // would not fit in memory.
  static tensor::Result<Linear> create(const std::string& name, std::size_t input_dim, std::size_t output_dim);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const Parameter& weight() const { return weight_; }
  const Parameter& bias() const { return bias_; }
  std::size_t input_dim() const { return weight_.value().rows(); }
  std::size_t output_dim() const { return weight_.value().cols(); }

 private:
  Linear(Parameter weight, Parameter bias) : weight_(std::move(weight)), bias_(std::move(bias)) {}
  Parameter weight_;
  Parameter bias_;
  // The last weight gradient's buffer when nothing else took it (the tapes
  // and later plain accumulations copy or add it): the next backward writes
  // its weight gradient there instead of into a fresh weight-sized buffer.
  std::optional<tensor::Tensor> weight_grad_spare_;
};

}  // namespace qn::nn
