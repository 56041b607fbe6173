// NonLiner: a trainable element-wise activation, y = gain * f(slope * x +
// bias) per feature (f tanh, sigmoid or softsign), optionally followed by a
// curved-space stage that maps each output row radially (hyperbolic or
// elliptic) and blends it with the unmapped row by a retention weight. Each
// forward records the mean absolute output (the psi drift, read through
// psi_probe) and the stage's mean mapped radius.
//
// Thread safety: one thread at a time; forward() writes the two metric cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

// The curved-space stage. Euclidean carries no values and makes both passes a
// no-op; a degenerate configuration (z_scale <= 0, an unusable radial scale)
// is no error: every row then passes with factor 1 and radius 0.
class NonLinerGeometry {
 public:
  enum class Kind : std::uint32_t { Euclidean = 0, Hyperbolic = 1, Elliptic = 2 };

  NonLinerGeometry() = default;  // euclidean
  // NonHyperbolicCurvature unless the curvature is finite and negative;
  // NonFiniteValue / InvalidValue ("non_liner_retention") for a retention that
  // is not finite / outside [0, 1]. log_z_scale is stored for the bindings'
  // reconfiguration; the passes do not read it.
  static tensor::Result<NonLinerGeometry> negative_curvature(float curvature, float z_scale, float retention,
                                                             float log_z_scale = 0.0f);
  // InvalidValue ("non_liner_curvature") unless the curvature is finite and
  // positive; then the same retention checks.
  static tensor::Result<NonLinerGeometry> positive_curvature(float curvature, float z_scale, float retention,
                                                             float log_z_scale = 0.0f);

  Kind kind() const { return kind_; }
  // "euclidean", "hyperbolic" or "elliptic".
  std::string_view name() const;
  float curvature() const { return curvature_; }
  float z_scale() const { return z_scale_; }
  float log_z_scale() const { return log_z_scale_; }
  float retention() const { return retention_; }

  // Maps rows x cols values in place (out = r v + (1 - r) phi(|v|) v) and
  // returns the mean radius; none for euclidean. The first failure ends the
  // pass with rows already rewritten (callers drop the buffer).
  tensor::Result<std::optional<float>> forward(std::size_t rows, std::size_t cols, std::span<float> values) const;
  // Turns grads (of the output) into the gradient of `raw` (the forward's
  // input), in place.
  tensor::Status backward(std::size_t rows, std::size_t cols, std::span<const float> raw, std::span<float> grads) const;

 private:
  NonLinerGeometry(Kind kind, float curvature, float z_scale, float retention, float log_z_scale)
      : kind_(kind), curvature_(curvature), z_scale_(z_scale), retention_(retention), log_z_scale_(log_z_scale) {}

  Kind kind_ = Kind::Euclidean;
  float curvature_ = 0.0f;
  float z_scale_ = 1.0f;
  float retention_ = 0.0f;
  float log_z_scale_ = 0.0f;
};

enum class NonLinerActivation : std::uint8_t { Tanh = 0, Sigmoid = 1, Softsign = 2 };

// "tanh", "sigmoid", "softsign" in any ASCII case; nullopt otherwise.
std::optional<NonLinerActivation> parse_non_liner_activation(std::string_view name);
std::string_view non_liner_activation_name(NonLinerActivation activation);

class NonLiner final : public Module {
 public:
  // InvalidDimensions (0, 0) for no features; NonFiniteValue
  // ("non_liner_slope", "non_liner_gain", "non_liner_bias") for a non-finite
  // starting value. Parameters "{name}::gain", "::slope", "::bias" (1 x features).
  static tensor::Result<NonLiner> create(std::string name, std::size_t features, NonLinerActivation activation,
                                         NonLinerGeometry geometry, float slope = 1.0f, float gain = 1.0f,
                                         float bias = 0.0f);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // Recomputes every intermediate from the input; accumulates batch-mean
  // gain, slope and bias gradients. grad_input is not averaged.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // gain, slope, bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  std::optional<float> psi_probe() const override { return psi_drift_; }

  const Parameter& gain() const { return gain_; }
  const Parameter& slope() const { return slope_; }
  const Parameter& bias() const { return bias_; }
  NonLinerActivation activation() const { return activation_; }
  const NonLinerGeometry& geometry() const { return geometry_; }
  void set_geometry(NonLinerGeometry geometry) { geometry_ = geometry; }
  std::optional<float> psi_drift() const { return psi_drift_; }
  std::optional<float> last_hyperbolic_radius() const { return last_radius_; }
  void reset_metrics() {
    psi_drift_.reset();
    last_radius_.reset();
  }

 private:
  NonLiner(Parameter gain, Parameter slope, Parameter bias, NonLinerActivation activation, NonLinerGeometry geometry)
      : gain_(std::move(gain)), slope_(std::move(slope)), bias_(std::move(bias)), activation_(activation),
        geometry_(geometry) {}

  tensor::Status check_parameters(std::size_t cols) const;
  void emit(bool backward, std::size_t rows, std::size_t cols, std::optional<std::string_view> route) const;

  Parameter gain_;
  Parameter slope_;
  Parameter bias_;
  NonLinerActivation activation_;
  NonLinerGeometry geometry_;
  mutable std::optional<float> psi_drift_;
  mutable std::optional<float> last_radius_;
};

}  // namespace qn::nn
