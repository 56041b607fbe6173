// The per-feature wave gate: every input row times a learned gate row plus a
// bias row, softly saturated by the layer's topos (window 10000, porosity
// 0.2) and projected into the Poincare ball of the layer's curvature. The
// topos (max depth features x 64, max volume features x 1024) guards what
// enters and leaves, so one call takes at most 1024 rows.
//
// Also the gating stage of the wave scans, WaveRnn and the coherence wave
// block, which call forward and backward_with_scale. Parameters, in visiting
// order: "{name}::gate" (0.1 sin(0.01 (c + 1))) and "{name}::bias" (zeros).
// forward keeps no cache; backward recomputes from the input.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nn/module/module.h"
#include "pure/topos.h"

namespace qn::nn {

class WaveGate final : public Module {
 public:
  // features >= 1 (InvalidDimensions (1, 0)); curvature finite and < 0
  // (NonHyperbolicCurvature; a NaN is refused too); temperature > 0
  // (NonPositiveTemperature; a NaN is refused too).
  static tensor::Result<WaveGate> create(const std::string& name, std::size_t features, float curvature,
                                         float temperature);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // Parameter gradients times `scale`, or 1 / rows without one; the input
  // gradient is not scaled.
  tensor::Result<tensor::Tensor> backward_with_scale(const tensor::Tensor& input, const tensor::Tensor& grad_output,
                                                     std::optional<float> scale);
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  // The text's wave into gate, then bias (a text of features / 2 characters
  // matches; others fail with the parameter's ShapeMismatch).
  tensor::Status infuse_text(std::string_view text) override;

  const Parameter& gate() const { return gate_; }
  const Parameter& bias() const { return bias_; }
  const pure::OpenCartesianTopos& topos() const { return topos_; }
  float curvature() const { return curvature_; }
  float temperature() const { return temperature_; }
  std::size_t features() const { return gate_.value().cols(); }

 private:
  WaveGate(Parameter gate, Parameter bias, pure::OpenCartesianTopos topos, float curvature, float temperature)
      : gate_(std::move(gate)), bias_(std::move(bias)), topos_(std::move(topos)), curvature_(curvature),
        temperature_(temperature) {}
  // u = x * saturated gate + bias, row by row.
  tensor::Result<tensor::Tensor> gated(const tensor::Tensor& x, const tensor::Tensor& g) const;

  Parameter gate_;
  Parameter bias_;
  pure::OpenCartesianTopos topos_;
  float curvature_;
  float temperature_;
};

}  // namespace qn::nn
