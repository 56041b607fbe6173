// The Z-space normalisation layers: a layer or batch normalisation whose
// normalised values are projected toward the ball of radius 1/sqrt(-curvature)
// (tanh squashing blended with the plain value by a projector gain in [0, 1])
// before the affine step. Each records its last forward pass (statistics,
// normalised and projected values, the projection's Jacobian and mean radii)
// for its backward pass and its telemetry, and steers the gain toward a
// target radius. Used by one thread at a time (forward fills mutable caches).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

struct ZSpaceNormTelemetry {
  std::vector<float> mean, inv_std, normed, projected, jacobian, radius;
  std::size_t batch = 0;
  std::size_t features = 0;
};

// The record of one forward pass.
struct ZSpaceNormCache {
  std::optional<std::size_t> batch;
  std::optional<std::vector<float>> mean, invstd, normed, projected, jacobian, radius;
};

// The labels a layer reports its projection and gain failures under.
struct ZSpaceProjectionLabels {
  const char* projected;
  const char* jacobian;
  const char* radius;
  const char* gain;
  const char* telemetry;
  const char* target_radius;
  const char* smoothing;
  const char* radius_mean;
};

struct ZSpaceProjection {
  float p;    // projected value
  float j;    // d p / d n
  float rho;  // distance |tanh| / k of the element from the origin
};

// The projection of one normalised value n with k = sqrt(-curvature) and gain g.
tensor::Result<ZSpaceProjection> zspace_project(float n, float k, float gain, const ZSpaceProjectionLabels& labels);

// Gain finite in [0, 1], else NonFiniteValue (label, gain).
tensor::Status check_projector_gain(float gain, const char* label);

// The telemetry of a cache (nothing unless the batch and all six caches are there).
std::optional<ZSpaceNormTelemetry> zspace_telemetry(const ZSpaceNormCache& cache, std::size_t features);

// One step of the gain toward target_radius; returns the new gain.
tensor::Result<float> adapt_gain(const ZSpaceNormCache& cache, std::size_t features, float& gain, float target_radius,
                                 float smoothing, const ZSpaceProjectionLabels& labels);

class ZSpaceLayerNorm : public Module {
 public:
  static tensor::Result<ZSpaceLayerNorm> create(std::string name, std::size_t features, float curvature,
                                                float epsilon);
  static tensor::Result<ZSpaceLayerNorm> with_projector_gain(ZSpaceLayerNorm layer, float gain);
  tensor::Status set_projector_gain(float gain);
  tensor::Result<float> adapt_projector_gain(float target_radius, float smoothing);
  std::optional<ZSpaceNormTelemetry> telemetry() const;

  float projector_gain() const { return gain_; }
  std::size_t features() const { return features_; }
  float curvature() const { return curvature_; }
  float epsilon() const { return epsilon_; }
  float effective_epsilon() const;
  const Parameter& gamma() const { return gamma_; }
  const Parameter& beta() const { return beta_; }

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

 private:
  ZSpaceLayerNorm(Parameter gamma, Parameter beta, std::size_t features, float curvature, float epsilon)
      : gamma_(std::move(gamma)), beta_(std::move(beta)), features_(features), curvature_(curvature),
        epsilon_(epsilon) {}
  Parameter gamma_;
  Parameter beta_;
  std::size_t features_;
  mutable ZSpaceNormCache cache_;
  float curvature_;
  float epsilon_;
  float gain_ = 1.0f;
};

class ZSpaceBatchNorm1d : public Module {
 public:
  static tensor::Result<ZSpaceBatchNorm1d> create(std::string name, std::size_t features, float curvature,
                                                  float momentum, float epsilon);
  static tensor::Result<ZSpaceBatchNorm1d> with_projector_gain(ZSpaceBatchNorm1d layer, float gain);
  tensor::Status set_projector_gain(float gain);
  tensor::Result<float> adapt_projector_gain(float target_radius, float smoothing);
  std::optional<ZSpaceNormTelemetry> telemetry() const;

  float projector_gain() const { return gain_; }
  std::size_t features() const { return features_; }
  float curvature() const { return curvature_; }
  float momentum() const { return momentum_; }
  float epsilon() const { return epsilon_; }
  bool training() const { return training_; }
  const tensor::Tensor& running_mean() const { return running_mean_; }
  const tensor::Tensor& running_var() const { return running_var_; }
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
  ZSpaceBatchNorm1d(Parameter gamma, Parameter beta, std::size_t features, tensor::Tensor running_mean,
                    tensor::Tensor running_var, float curvature, float epsilon, float momentum)
      : gamma_(std::move(gamma)), beta_(std::move(beta)), features_(features),
        running_mean_(std::move(running_mean)), running_var_(std::move(running_var)), curvature_(curvature),
        epsilon_(epsilon), momentum_(momentum) {}
  Parameter gamma_;
  Parameter beta_;
  std::size_t features_;
  mutable tensor::Tensor running_mean_;
  mutable tensor::Tensor running_var_;
  mutable ZSpaceNormCache cache_;
  float curvature_;
  float epsilon_;
  float momentum_;
  float gain_ = 1.0f;
  bool training_ = true;
};

}  // namespace qn::nn
