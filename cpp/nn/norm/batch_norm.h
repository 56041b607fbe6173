// BatchNorm1d: every feature (column) normalised over the batch, then scaled
// by gamma and shifted by beta. Training passes use the batch statistics and
// move the running mean and (biased) variance toward them by the momentum;
// evaluation passes use the running statistics. A training forward caches the
// batch mean and inverse standard deviation, from which the next backward
// works; backward refuses evaluation mode. Parameters "<name>::gamma",
// "<name>::beta"; the state dictionary adds "<prefix>::running_mean" and
// "<prefix>::running_var". Used by one thread at a time (forward fills the
// caches through mutable members).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class BatchNorm1d : public Module {
 public:
  // InvalidDimensions (1, 0) for no features; InvalidValue
  // ("batchnorm_momentum") unless momentum is finite in [0, 1];
  // NonFiniteValue ("batchnorm_epsilon") unless epsilon is finite and positive.
  static tensor::Result<BatchNorm1d> create(std::string name, std::size_t features, float momentum, float epsilon);

  std::size_t features() const { return features_; }
  bool training() const { return training_; }
  float momentum() const { return momentum_; }
  float epsilon() const { return epsilon_; }
  const tensor::Tensor& running_mean() const { return running_mean_; }
  const tensor::Tensor& running_var() const { return running_var_; }
  const std::optional<std::vector<float>>& cached_mean() const { return cached_mean_; }
  const std::optional<std::vector<float>>& cached_invstd() const { return cached_invstd_; }
  const Parameter& gamma() const { return gamma_; }
  const Parameter& beta() const { return beta_; }

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  tensor::Status set_training(bool training) override;
  tensor::Result<StateDict> state_dict() const override;
  tensor::Status load_state_dict(const StateDict& state) override;

 private:
  BatchNorm1d(Parameter gamma, Parameter beta, std::size_t features, tensor::Tensor running_mean,
              tensor::Tensor running_var, float epsilon, float momentum)
      : gamma_(std::move(gamma)), beta_(std::move(beta)), features_(features),
        running_mean_(std::move(running_mean)), running_var_(std::move(running_var)), epsilon_(epsilon),
        momentum_(momentum) {}

  Parameter gamma_;
  Parameter beta_;
  std::size_t features_;
  mutable tensor::Tensor running_mean_;
  mutable tensor::Tensor running_var_;
  mutable std::optional<std::vector<float>> cached_mean_;
  mutable std::optional<std::vector<float>> cached_invstd_;
  float epsilon_;
  float momentum_;
  bool training_ = true;
};

// The statistics a batch-norm forward pass normalises with, and (training)
// the running statistics it will store; the labels carry the layer's prefix.
struct BatchNormLabels {
  const char* mean;
  const char* centered;
  const char* variance_sum;
  const char* variance;
  const char* running_mean;
  const char* running_var;
  const char* invstd;
};
struct BatchStatistics;
struct BatchNormPlan {
  std::vector<float> mean, invstd;
  std::vector<float> new_mean, new_var;  // training only
};
// `computed`, when given, holds the training statistics of input already.
tensor::Result<BatchNormPlan> plan_batch_norm(const tensor::Tensor& input, bool training, float momentum,
                                              float epsilon, const tensor::Tensor& running_mean,
                                              const tensor::Tensor& running_var, const BatchNormLabels& labels,
                                              const BatchStatistics* computed = nullptr);

// Momentum finite in [0, 1].
bool valid_momentum(float momentum);

// The state keys' prefix: gamma's name without a trailing "::gamma".
std::string state_prefix(const std::string& gamma_name);

// Loads gamma and beta (MissingParameter when absent) and the optional running
// tensors (ShapeMismatch (stored, current) for another shape).
tensor::Status load_batch_norm_state(const StateDict& state, Parameter& gamma, Parameter& beta,
                                     tensor::Tensor& running_mean, tensor::Tensor& running_var);
// gamma, beta, <prefix>::running_mean, <prefix>::running_var.
StateDict batch_norm_state(const Parameter& gamma, const Parameter& beta, const tensor::Tensor& running_mean,
                           const tensor::Tensor& running_var);

}  // namespace qn::nn
