// The parameter-free elementwise activations: Relu (max(x, 0), forward on the
// CPU, the backward product through the tensor-utility route) and Gelu (the
// tanh form, forward on the CPU, backward through the tensor core's GELU
// derivative with a CPU fallback of its own when the GPU fails, unless
// QUENLITH_STRICT_GPU asks for the failure). All per-element formulas are
// single precision as written: no fused multiply-add.
//
// Thread safety: no state; any number of threads.
#pragma once

#include "nn/module/module.h"

namespace qn::nn {

class Relu final : public Module {
 public:
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
};

class Gelu final : public Module {
 public:
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
};

// The tanh-form GELU of one value, each stage tested; the first non-finite
// stage fails under its label ("gelu_square", ...).
tensor::Result<float> gelu_value(float x);
// Its derivative times g, the CPU fallback of Gelu::backward ("gelu_derivative_*").
tensor::Result<float> gelu_backward_value(float x, float g);

}  // namespace qn::nn
