// Per-feature gains: Scaler (every row times a learned gain row, with
// calibration from sample statistics and a psi probe measuring the drift of
// the gain from a baseline snapshot) and ZSpaceMixer (the same gate
// arithmetic without value checks, baseline or probe; its one parameter
// carries the layer's own name).
//
// Both learn the gain from the batch mean of input times gradient.
//
// Thread safety: forward and the probes only read; backward, calibrate and
// load_state_dict need exclusive access.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "nn/module/module.h"

namespace qn::nn {

class Scaler final : public Module {
 public:
  // Gain all 1.0; 0 features: InvalidDimensions (1, 0).
  static tensor::Result<Scaler> create(const std::string& name, std::size_t features);
  // A 1 x features gain with every value finite ("scaler_gain"); the
  // parameter is named "{name}::gain" and the baseline is the gain.
  static tensor::Result<Scaler> from_gain(const std::string& name, const tensor::Tensor& gain);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  // The mean of psi_components; none for an empty gain or any error.
  std::optional<float> psi_probe() const override;
  // The gain from "{name}::gain" (finite values, the gain's shape); the
  // baseline follows, the accumulators stay.
  tensor::Status load_state_dict(const StateDict& state) override;

  // |gain - baseline| per feature; none when the gain holds no values.
  tensor::Result<std::optional<tensor::Tensor>> psi_components() const;
  // gain = 1 / (population stddev + epsilon) per column (1.0 when that
  // denominator is at most the smallest normal f32); the gain's accumulators
  // are cleared and the baseline follows. A failure changes nothing.
  tensor::Status calibrate(const tensor::Tensor& samples, float epsilon);

  const Parameter& gain() const { return gain_; }
  const tensor::Tensor& baseline() const { return baseline_; }

 private:
  Scaler(Parameter gain, tensor::Tensor baseline) : gain_(std::move(gain)), baseline_(std::move(baseline)) {}
  Parameter gain_;
  tensor::Tensor baseline_;
};

class ZSpaceMixer final : public Module {
 public:
  // Gate all 1.0 in a parameter named `name`; 0 features: InvalidDimensions (1, 0).
  static tensor::Result<ZSpaceMixer> create(const std::string& name, std::size_t features);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const Parameter& weight() const { return weight_; }

 private:
  explicit ZSpaceMixer(Parameter weight) : weight_(std::move(weight)) {}
  Parameter weight_;
};

}  // namespace qn::nn
