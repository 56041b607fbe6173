// LayerNorm: every sample (row) normalised over its features, then scaled by
// gamma and shifted by beta. A negative curvature widens epsilon:
// eps' = (sqrt(-curvature) * 0.1 + 1) * epsilon. The forward pass is the
// tensor core's layer norm on the backend the execution context requests; the
// backward pass recomputes the row statistics in f64 from the input and uses
// the shared normalisation kernels. Parameters "<name>_gamma", "<name>_beta".
#pragma once

#include <string>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class LayerNorm : public Module {
 public:
  // InvalidDimensions (1, 0) for no features; NonHyperbolicCurvature unless
  // curvature is finite and negative; NonFiniteValue ("layernorm_epsilon")
  // unless epsilon is finite and positive.
  static tensor::Result<LayerNorm> create(std::string name, std::size_t features, float curvature, float epsilon);

  std::size_t features() const { return features_; }
  float epsilon() const { return epsilon_; }
  float curvature() const { return curvature_; }
  float effective_epsilon() const;
  const Parameter& gamma() const { return gamma_; }
  const Parameter& beta() const { return beta_; }

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

 private:
  LayerNorm(Parameter gamma, Parameter beta, std::size_t features, float epsilon, float curvature)
      : gamma_(std::move(gamma)), beta_(std::move(beta)), features_(features), epsilon_(epsilon),
        curvature_(curvature) {}
  Parameter gamma_;
  Parameter beta_;
  std::size_t features_;
  float epsilon_;
  float curvature_;
};

// The shape checks every normalisation layer starts with: cols against
// features (ShapeMismatch ((rows, cols), (rows, features))), and for a
// backward pass grad_output against input.
tensor::Status check_norm_input(const tensor::Tensor& input, std::size_t features);
tensor::Status check_norm_backward_shapes(const tensor::Tensor& input, const tensor::Tensor& grad_output,
                                          std::size_t features);
// Finite and positive; NonFiniteValue (label, epsilon) otherwise.
tensor::Status check_norm_epsilon(float epsilon, const char* label);
// The epsilon a layer norm over a curved space adds to the variance:
// (sqrt(-curvature) * 0.1 + 1) * epsilon.
float curved_epsilon(float curvature, float epsilon);

}  // namespace qn::nn
