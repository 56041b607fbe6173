// LoraLinear: a dense layer with a frozen base and a trainable low-rank
// adapter, output = X W + b + (alpha / rank) (X A) B. Only lora_a
// (input_dim x rank) and lora_b (rank x output_dim) are parameters; the base
// weight and bias are plain tensors that no visitor, optimiser or default
// state dict sees, moved in and out by base_state_dict / load_base_state_dict.
//
// Thread safety: one thread at a time; forward() only reads.
#pragma once

#include <cstddef>
#include <string>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class LoraLinear final : public Module {
 public:
  // InvalidDimensions (input_dim, output_dim) for a zero dimension, (0,
  // output_dim) for rank 0; NonFiniteValue ("lora_alpha") for a non-finite
  // alpha. The base weight is the running f32 sum 0.01, 0.02, ... (row-major),
  // the bias zeros, lora_a init_lora_a and lora_b zeros.
  static tensor::Result<LoraLinear> create(std::string name, std::size_t input_dim, std::size_t output_dim,
                                           std::size_t rank, float alpha);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // Accumulates batch-mean adapter gradients; the base receives none.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // lora_a, then lora_b.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  // "{name}::weight" and "{name}::bias" (shared storage).
  StateDict base_state_dict() const;
  // Both keys must be present (MissingParameter, weight first), of the base
  // shapes (ShapeMismatch (base shape, entry shape)) and finite
  // ("lora_base_weight", "lora_base_bias"); only then are both replaced.
  tensor::Status load_base_state_dict(const StateDict& state);

  const std::string& name() const { return name_; }
  const Parameter& lora_a() const { return lora_a_; }
  const Parameter& lora_b() const { return lora_b_; }
  const tensor::Tensor& base_weight() const { return base_weight_; }
  const tensor::Tensor& base_bias() const { return base_bias_; }
  std::size_t rank() const { return rank_; }
  float alpha() const { return alpha_; }
  // alpha / rank in f32.
  float scale() const { return alpha_ / static_cast<float>(rank_); }
  std::size_t input_dim() const { return base_weight_.rows(); }
  std::size_t output_dim() const { return base_weight_.cols(); }

 private:
  LoraLinear(std::string name, Parameter a, Parameter b, tensor::Tensor weight, tensor::Tensor bias, std::size_t rank,
             float alpha)
      : name_(std::move(name)), lora_a_(std::move(a)), lora_b_(std::move(b)), base_weight_(std::move(weight)),
        base_bias_(std::move(bias)), rank_(rank), alpha_(alpha) {}

  // The finiteness checks shared by forward and backward.
  tensor::Status check_finite(const tensor::Tensor& input) const;

  std::string name_;
  Parameter lora_a_;
  Parameter lora_b_;
  tensor::Tensor base_weight_;
  tensor::Tensor base_bias_;
  std::size_t rank_;
  float alpha_;
};

}  // namespace qn::nn
